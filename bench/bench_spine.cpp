// The record pool and the priority queue, each against its plain baseline in this binary,
// run in rounds (common/Rounds.h): the figures are medians of per-round ratios.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Rounds.h"
#include "linklayer/PriorityQueue.h"
#include "message/MessageSL.h"

namespace {

// ---- Pool: Create + Destroy vs malloc + free of a record's size ------------------------------
void BM_PoolCreateDestroy(benchmark::State& state) {
    for (auto _ : state) {
        CMessageSL* record = CMessageSL::Create(2, 0, 0x7128);
        benchmark::DoNotOptimize(record);
        CMessageSL::Destroy(record);
    }
}
BENCHMARK(BM_PoolCreateDestroy)->Threads(1)->Threads(4)->UseRealTime();

void BM_MallocFreeRecordSize(benchmark::State& state) {
    for (auto _ : state) {
        void* record = std::malloc(sizeof(CMessageSL));
        benchmark::DoNotOptimize(record);
        std::free(record);
    }
}
BENCHMARK(BM_MallocFreeRecordSize)->Threads(1)->Threads(4)->UseRealTime();

// ---- Queue: Post on range(0) threads, Take on this one ---------------------------------------
// Each iteration moves kBatch items; the posters of an iteration start together and post
// kBatch / posters each, at priorities 0, 1 and 2 in turn. The taker deletes what it takes, as
// a queue's reader does.
const int kBatch = 3000;

template <class Post, class Take>
void MoveBatches(benchmark::State& state, Post post, Take take) {
    const int posters = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int p = 0; p < posters; ++p) {
            threads.emplace_back([&] {
                for (int i = 0; i < kBatch / posters; ++i) post(i % 3);
            });
        }
        for (int i = 0; i < kBatch / posters * posters; ++i) take();
        for (auto& poster : threads) poster.join();
    }
    state.SetItemsProcessed(state.iterations() * (kBatch / posters * posters));
}

void BM_PriorityQueuePostTake(benchmark::State& state) {
    CPriorityQueue queue(QUEUE_PRIORITIES);
    CMessageSL* record = CMessageSL::Create(2, 0, 1);
    MoveBatches(
        state, [&](int priority) { queue.Post(WM_LL_MESSAGE, record, priority); },
        [&] { delete queue.Take(INFINITE); });
    CMessageSL::Destroy(record);
}
BENCHMARK(BM_PriorityQueuePostTake)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

// The queue's reader with a spin before it sleeps again: it looks at the event (no lock)
// range(1) times before the blocking wait. Kept to show what a spin does here; the queue
// itself does not spin (measured no steady gain, see the figures).
class SpinningQueue : public CPriorityQueue {
public:
    SpinningQueue(int spins) : CPriorityQueue(QUEUE_PRIORITIES), m_spins(spins) {}
    QueueItem* SpinningTake() {
        for (;;) {
            if (QueueItem* item = RemoveHighest()) return item;
            bool signalled = false;
            for (int i = 0; i < m_spins && !signalled; ++i) {
                signalled = WaitForSingleObject(m_hEvent, 0) == WAIT_OBJECT_0;
            }
            if (!signalled) WaitForSingleObject(m_hEvent, INFINITE);
        }
    }

private:
    const int m_spins;
};

void BM_SpinningQueuePostTake(benchmark::State& state) {
    SpinningQueue queue(static_cast<int>(state.range(1)));
    CMessageSL* record = CMessageSL::Create(2, 0, 1);
    MoveBatches(
        state, [&](int priority) { queue.Post(WM_LL_MESSAGE, record, priority); },
        [&] { delete queue.SpinningTake(); });
    CMessageSL::Destroy(record);
}
BENCHMARK(BM_SpinningQueuePostTake)->Args({1, 100})->Args({4, 100})->Args({1, 1000})->Args({4, 1000})->UseRealTime();

// The plain form: one mutex, one condition variable, one deque, items from the heap.
class BaselineQueue {
public:
    void Post(QueueItem* item) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_items.push_back(item);
        }
        m_ready.notify_one();
    }
    QueueItem* Take() {
        std::unique_lock<std::mutex> guard(m_lock);
        m_ready.wait(guard, [&] { return !m_items.empty(); });
        QueueItem* item = m_items.front();
        m_items.pop_front();
        return item;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<QueueItem*> m_items;
};

// The plain form's items come from the heap whatever QueueItem's own operator new does.
struct HeapItem {
    QueueItem* operator()() const {
        void* memory = ::operator new(sizeof(QueueItem));
        return static_cast<QueueItem*>(memory);
    }
};

void BM_BaselineQueuePostTake(benchmark::State& state) {
    BaselineQueue queue;
    MoveBatches(
        state,
        [&](int) {
            QueueItem* item = HeapItem()();
            item->m_id = WM_LL_MESSAGE;
            queue.Post(item);
        },
        [&] { ::operator delete(queue.Take()); });
}
BENCHMARK(BM_BaselineQueuePostTake)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

const std::vector<rounds::Figure> kFigures = {
    rounds::Rate("queue Post+Take, 1 poster, rate of mutex+condvar deque", "BM_PriorityQueuePostTake/1",
                 {"BM_BaselineQueuePostTake/1"})
        .AtLeast(1.5),
    rounds::Rate("queue Post+Take, 2 posters, rate of mutex+condvar deque", "BM_PriorityQueuePostTake/2",
                 {"BM_BaselineQueuePostTake/2"})
        .AtLeast(1.0),
    rounds::Rate("queue Post+Take, 4 posters, rate of mutex+condvar deque", "BM_PriorityQueuePostTake/4",
                 {"BM_BaselineQueuePostTake/4"})
        .AtLeast(1.0),
    rounds::Rate("queue, 1 poster, reader spins 100 looks: rate of no spin", "BM_SpinningQueuePostTake/1/100",
                 {"BM_PriorityQueuePostTake/1"}),
    rounds::Rate("queue, 4 posters, reader spins 100 looks: rate of no spin", "BM_SpinningQueuePostTake/4/100",
                 {"BM_PriorityQueuePostTake/4"}),
    rounds::Rate("queue, 1 poster, reader spins 1000 looks: rate of no spin", "BM_SpinningQueuePostTake/1/1000",
                 {"BM_PriorityQueuePostTake/1"}),
    rounds::Rate("queue, 4 posters, reader spins 1000 looks: rate of no spin", "BM_SpinningQueuePostTake/4/1000",
                 {"BM_PriorityQueuePostTake/4"}),
    rounds::Rate("pool Create+Destroy, rate of malloc+free", "BM_PoolCreateDestroy/threads:1",
                 {"BM_MallocFreeRecordSize/threads:1"}),
};

}  // namespace

int main(int argc, char** argv) { return rounds::Main(argc, argv, kFigures); }
