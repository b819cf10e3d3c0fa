// Many links in one process, one per far end, as a controller that drives many printers runs
// them:
//   - links started and stopped all at once (each started link waits until its receive thread
//     reads, then every link is stopped from a thread of its own); the driver instances alive
//     afterwards must be as many as before, or the run fails;
//   - controller messages through N links at once, each over its own far end that acknowledges
//     every packet at once: the figure is the messages per second of N links over those of one
//     link in the same round (N at most, since links share no lock of the link layer; what they
//     do share is the record pool, the queues' depot and the machine's cores).
// Run in rounds (common/Rounds.h).

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ControlFile.h"
#include "common/Rounds.h"
#include "driver/Driver_AL.h"
#include "linkdriver/LinkDevice.h"
#include "linklayer/LLThread_AL.h"
#include "linklayer/LinkMessages.h"
#include "linklayer/PacketFormat.h"
#include "win32/DeviceBackend.h"

namespace {

// Acknowledges every data packet; counts the receive calls and the packets acknowledged.
class AckingEnd final : public win32::IDeviceBackend, public std::enable_shared_from_this<AckingEnd> {
public:
    // Hands out files that share ownership of this object, so an AckingEnd must itself be held by
    // a shared_ptr, as FarEnds does with make_shared.
    std::unique_ptr<win32::IDeviceFile> Open(DWORD, DWORD*) override;

    // Sends queue an ACK and receives collect it, possibly on different threads, so both work
    // under m_lock. Any other control code succeeds with nothing returned.
    DWORD Control(DWORD code, const void* in, void* out, DWORD* returned) {
        *returned = 0;
        if (code == IOCTL_LINK_SEND_PACKET) {
            const DRIVER_PACKET* request = static_cast<const DRIVER_PACKET*>(in);
            const BYTE first = request->ucData[0];
            // What starts with neither byte is accepted without an answer and is not counted.
            if (first == STX || first == STX_M) {
                std::lock_guard<std::mutex> guard(m_lock);
                // The ACK repeats the sequence bit found in the packet's last byte: set there, the
                // answer is ACK | SEQUENCE_BIT; clear, it is plain ACK. ulLength must be at least
                // 1.
                m_acks.push_back(BYTE(ACK | (request->ucData[request->ulLength - 1] & SEQUENCE_BIT)));
                ++m_acked;
                // One condition variable serves the receive call and both WaitFor methods, so all
                // waiters are woken and each checks its own condition.
                m_changed.notify_all();
            }
            return ERROR_SUCCESS;
        }
        if (code == IOCTL_LINK_RECEIVE_PACKET) {
            std::unique_lock<std::mutex> guard(m_lock);
            // Counted on entry, before the wait, so WaitForReceivesAbove can return while this
            // receive is still pending.
            ++m_receives;
            m_changed.notify_all();
            // An ACK already queued is taken without waiting. Otherwise the call gives up after 10
            // ms with *returned still 0, so an idle receive never blocks for good.
            if (!m_changed.wait_for(guard, std::chrono::milliseconds(10), [&] { return !m_acks.empty(); })) {
                return ERROR_SEM_TIMEOUT;
            }
            DRIVER_PACKET* answer = static_cast<DRIVER_PACKET*>(out);
            answer->ucData[0] = m_acks.front();
            answer->ulLength = 1;
            m_acks.pop_front();
            *returned = sizeof(DRIVER_PACKET);
        }
        return ERROR_SUCCESS;
    }

    unsigned long Receives() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_receives;
    }
    void WaitForReceivesAbove(unsigned long count) {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait(guard, [&] { return m_receives > count; });
    }
    // Counts ACKs queued, not ACKs fetched: it can return before the link has read the last one.
    void WaitForAcked(unsigned long count) {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait(guard, [&] { return m_acked >= count; });
    }
    unsigned long Acked() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_acked;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<BYTE> m_acks;
    unsigned long m_receives = 0;
    unsigned long m_acked = 0;
};

std::unique_ptr<win32::IDeviceFile> AckingEnd::Open(DWORD, DWORD*) {
    return std::make_unique<bench::ControlFile<AckingEnd>>(shared_from_this());
}

// N far ends registered for the benchmark's run.
class FarEnds {
public:
    // Registers one path per far end: a count of 8 gives the suffixes 0 to 7. Later runs use the
    // same names, hence the unregistering in the destructor.
    explicit FarEnds(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            paths.push_back(L"\\\\.\\ManyLinksBench" + std::to_wstring(i));
            ends.push_back(std::make_shared<AckingEnd>());
            win32::RegisterDeviceBackend(paths.back(), ends.back());
        }
    }
    ~FarEnds() {
        for (const std::wstring& path : paths) win32::UnregisterDeviceBackend(path);
    }

    std::vector<std::wstring> paths;
    std::vector<std::shared_ptr<AckingEnd>> ends;
};

// The link thread holds a pointer to controller, and the destructor only drains that queue, so a
// started Link needs Stop before it is destroyed.
struct Link {
    LLThread_AL* thread = nullptr;
    CPriorityQueue controller{QUEUE_PRIORITIES};

    ~Link() {
        while (QueueItem* item = controller.Take(0)) {
            CMessageSL::Destroy(item->m_pMessage);
            delete item;
        }
    }
    bool Start(const std::wstring& path) {
        thread = CreateLinkLayerThread();
        if (thread == nullptr) return false;
        // Set before the init record is posted, so that the thread finds the queue in place when
        // it handles that record.
        thread->m_pControllerQueue = &controller;
        CMessageSL* init = CMessageSL::Create(0, 0, LL_MSG_INIT);
        FillInitRecord(*init, 0, path.c_str(), nullptr);
        thread->m_Queue.Post(WM_LL_MESSAGE, init, 1);
        // True means only that the init record is queued; callers wait for the far end's first
        // receive to know that the link is reading.
        return true;
    }
    void Post(BYTE tag) {
        CMessageSL* record = CMessageSL::Create(0, 0, 0x0C01);
        record->m_data[0] = 0x01;
        record->m_data[1] = tag;
        record->m_dataLength = 2;
        thread->m_Queue.Post(WM_LL_MESSAGE, record, 1);
    }
    void Stop() {
        thread->Finalize(nullptr);
        thread = nullptr;
    }
};

// The lambdas refer to elements of links, which stay valid because every thread is joined before
// the return.
void StopAllAtOnce(std::vector<std::unique_ptr<Link>>& links) {
    std::vector<std::thread> stopping;
    for (auto& link : links) stopping.emplace_back([&link] { link->Stop(); });
    for (std::thread& thread : stopping) thread.join();
}

void BM_StartStopLinksAtOnce(benchmark::State& state) {
    const size_t count = size_t(state.range(0));
    FarEnds farEnds(count);
    const LONG before = DriverInstancesAlive();
    for (auto _ : state) {
        std::vector<std::unique_ptr<Link>> links;
        std::vector<unsigned long> receives;
        for (size_t i = 0; i < count; ++i) {
            links.push_back(std::make_unique<Link>());
            // The far ends outlive the iterations and their counts are never reset, so the count
            // is read before the start. If it stands at 7, only an eighth receive proves that the
            // new link reads.
            receives.push_back(farEnds.ends[i]->Receives());
            if (!links.back()->Start(farEnds.paths[i])) {
                state.SkipWithError("CreateLinkLayerThread failed");
                links.pop_back();
                break;
            }
        }
        // Goes by links.size(), since a failed start leaves fewer links than far ends.
        for (size_t i = 0; i < links.size(); ++i) farEnds.ends[i]->WaitForReceivesAbove(receives[i]);
        StopAllAtOnce(links);
        if (DriverInstancesAlive() != before) {
            state.SkipWithError("driver instances left over");
            break;
        }
    }
    state.counters["links_per_s"] =
        benchmark::Counter(double(count) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["instances_left"] = double(DriverInstancesAlive() - before);
}
// Real time, because the work is done on other threads than the one that runs the benchmark.
BENCHMARK(BM_StartStopLinksAtOnce)->Arg(8)->Arg(64)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MessagesThroughLinks(benchmark::State& state) {
    const size_t count = size_t(state.range(0));
    const unsigned long kPerLink = 200;
    FarEnds farEnds(count);
    std::vector<std::unique_ptr<Link>> links;
    for (size_t i = 0; i < count; ++i) {
        links.push_back(std::make_unique<Link>());
        if (!links.back()->Start(farEnds.paths[i])) {
            state.SkipWithError("CreateLinkLayerThread failed");
            // This link has no thread, and StopAllAtOnce would call Finalize through its null
            // pointer.
            links.pop_back();
            StopAllAtOnce(links);
            return;
        }
        farEnds.ends[i]->WaitForReceivesAbove(0);
    }
    for (auto _ : state) {
        std::vector<unsigned long> targets;
        // Targets are running totals taken before any post: 200 in the first iteration, 400 in the
        // second. They count on each two-byte message going out as one packet.
        for (size_t i = 0; i < count; ++i) targets.push_back(farEnds.ends[i]->Acked() + kPerLink);
        for (unsigned long k = 0; k < kPerLink; ++k) {
            // One message to each link in turn, so that all links are busy together instead of the
            // first finishing before the last begins.
            for (auto& link : links) link->Post(BYTE(k));
        }
        for (size_t i = 0; i < count; ++i) farEnds.ends[i]->WaitForAcked(targets[i]);
    }
    state.counters["messages_per_s"] = benchmark::Counter(
        double(count) * double(kPerLink) * double(state.iterations()), benchmark::Counter::kIsRate);
    // Stopped here, while the queues and the far ends still exist; links is destroyed first, then
    // farEnds.
    StopAllAtOnce(links);
}
BENCHMARK(BM_MessagesThroughLinks)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

// The number after the slash is the benchmark's Arg, so 1, 16 and 64 must stay among the Args
// above. The factors 16.0 and 64.0 are the ratios reached if every link ran as fast as one alone.
const std::vector<rounds::Figure> kFigures = {
    rounds::Rate("messages through 16 links at once / through one link (rate)", "BM_MessagesThroughLinks/16",
                 {"BM_MessagesThroughLinks/1"}, 16.0),
    rounds::Rate("messages through 64 links at once / through one link (rate)", "BM_MessagesThroughLinks/64",
                 {"BM_MessagesThroughLinks/1"}, 64.0),
    rounds::Counter("64 links started and stopped at once (100 times): links a second",
                    "BM_StartStopLinksAtOnce/64", "links_per_s"),
    rounds::Counter("64 links started and stopped at once (100 times): driver instances left",
                    "BM_StartStopLinksAtOnce/64", "instances_left"),
};

}  // namespace

int main(int argc, char** argv) { return rounds::Main(argc, argv, kFigures); }
