// The record pool and the priority queue, each against its plain baseline in this binary.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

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

// ---- Queue: Post on one thread, Take on another ----------------------------------------------
const int kBatch = 1000;

void BM_PriorityQueuePostTake(benchmark::State& state) {
    CPriorityQueue queue(QUEUE_PRIORITIES);
    CMessageSL* record = CMessageSL::Create(2, 0, 1);
    for (auto _ : state) {
        std::thread poster([&] {
            for (int i = 0; i < kBatch; ++i) queue.Post(WM_LL_MESSAGE, record, i % 3);
        });
        for (int i = 0; i < kBatch; ++i) delete queue.Take(INFINITE);
        poster.join();
    }
    CMessageSL::Destroy(record);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PriorityQueuePostTake)->UseRealTime();

// The plain form: one mutex, one condition variable, one deque.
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

void BM_BaselineQueuePostTake(benchmark::State& state) {
    BaselineQueue queue;
    for (auto _ : state) {
        std::thread poster([&] {
            for (int i = 0; i < kBatch; ++i) queue.Post(new QueueItem{WM_LL_MESSAGE, nullptr, 0});
        });
        for (int i = 0; i < kBatch; ++i) delete queue.Take();
        poster.join();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BaselineQueuePostTake)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
