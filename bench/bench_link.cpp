// The working link against the raw hand-overs (futex, eventfd) in the same binary:
//   - one packet out and its ACK back through the receive thread, the sender released
//     (post -> send thread included, and without the post);
//   - 1020-byte messages (five acknowledged packets) against five raw hand-offs;
//   - how the cost grows with the message (1, 254, 255, 1020 bytes) and with the threads that
//     post (1, 2, 4);
//   - heap allocations per packet on the send and the receive path, counted by a replaced
//     global allocator over a device that allocates nothing itself.
// Run in rounds (common/Rounds.h): the figures are medians of per-round ratios.

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "common/ControlFile.h"
#include "common/EventPingPong.h"
#include "common/RawPingPong.h"
#include "common/Rounds.h"
#include "linklayer/LinkStatistics.h"
#include "driver/Driver_AL.h"
#include "printer/SimulatedPrinter.h"
#include "linklayer/LLThread_AL.h"
#include "linkdriver/LinkDevice.h"
#include "linklayer/LinkMessages.h"
#include "linklayer/PacketFormat.h"
#include "receive/Receive.h"
#include "win32/DeviceBackend.h"

// ---- Allocation counting ------------------------------------------------------------------
static std::atomic<long> g_allocations{0};

// The replacements stay out of line: inlined into a caller, g++ 12 sees malloc() paired with
// operator delete, or operator new with free(), and warns of a mismatch that is none.
[[gnu::noinline]] void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// ---- A device that answers every data packet with its ACK and allocates nothing ------------
class LoopbackDevice : public win32::IDeviceBackend, public std::enable_shared_from_this<LoopbackDevice> {
public:
    struct Packet {
        BYTE bytes[MAX_PACKET_SIZE];
        DWORD length;
    };

    std::unique_ptr<win32::IDeviceFile> Open(DWORD, DWORD*) override;

    DWORD Control(DWORD code, const void* in, void* out, DWORD* returned) {
        if (code == IOCTL_LINK_SEND_PACKET) {
            const DRIVER_PACKET* request = static_cast<const DRIVER_PACKET*>(in);
            const BYTE first = request->ucData[0];
            if (first == STX || first == STX_M) {
                Packet ack{};
                ack.bytes[0] = BYTE(ACK | (request->ucData[request->ulLength - 1] & SEQUENCE_BIT));
                ack.length = 1;
                Push(ack);
            }
            *returned = 0;
            return ERROR_SUCCESS;
        }
        if (code == IOCTL_LINK_RECEIVE_PACKET) {
            std::unique_lock<std::mutex> guard(m_lock);
            if (!m_ready.wait_for(guard, std::chrono::milliseconds(50), [&] { return m_count > 0; })) {
                return ERROR_SEM_TIMEOUT;
            }
            const Packet& packet = m_ring[m_head];
            DRIVER_PACKET* answer = static_cast<DRIVER_PACKET*>(out);
            std::memcpy(answer->ucData, packet.bytes, packet.length);
            answer->ulLength = packet.length;
            m_head = (m_head + 1) % m_ring.size();
            --m_count;
            *returned = sizeof(DRIVER_PACKET);
            return ERROR_SUCCESS;
        }
        *returned = 0;
        return ERROR_SUCCESS;
    }

    void Push(const Packet& packet) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_ring[(m_head + m_count) % m_ring.size()] = packet;
            ++m_count;
        }
        m_ready.notify_one();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::array<Packet, 64> m_ring{};
    size_t m_head = 0;
    size_t m_count = 0;
};

std::unique_ptr<win32::IDeviceFile> LoopbackDevice::Open(DWORD, DWORD*) {
    return std::make_unique<bench::ControlFile<LoopbackDevice>>(shared_from_this());
}

// ---- The send thread object with its receive thread, driven from the benchmark thread -------
// SendToDriver runs here as it runs on the send thread: packet to the device, the ACK back
// through the receive thread, the sender released.
class DirectLink {
public:
    explicit DirectLink(const std::wstring& path) {
        m_thread = new LLThread_AL;
        m_thread->m_pControllerQueue = &controller;
        m_thread->m_DevicePath = path;
        m_thread->m_Driver = CreateDriverInstance(path, m_thread->m_pTrace, m_thread->m_pDriverPair);
        m_thread->m_bReceiveRun = 1;
        SetEvent(m_thread->m_hSendAllowed);
        CWinThread* receive = AfxBeginThread(ReceivingThreadProc, m_thread, THREAD_PRIORITY_NORMAL);
        DuplicateHandle(GetCurrentProcess(), receive->m_hThread, GetCurrentProcess(), &m_receiveThread, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        while (m_thread->m_pReceive.load() == nullptr) Sleep(1);
    }
    ~DirectLink() {
        m_thread->m_bReceiveRun = 0;
        SetEvent(m_thread->m_hReceiveStop);
        WaitForSingleObject(m_receiveThread, INFINITE);
        CloseHandle(m_receiveThread);
        ReleaseDriverInstance(m_thread->m_Driver);
        m_thread->m_Driver = nullptr;
        delete m_thread;
        while (QueueItem* item = controller.Take(0)) {
            CMessageSL::Destroy(item->m_pMessage);
            delete item;
        }
    }
    void Send(const BYTE* data, DWORD length, DWORD type) { m_thread->SendToDriver(data, length, type); }

    CPriorityQueue controller{QUEUE_PRIORITIES};

private:
    LLThread_AL* m_thread;
    HANDLE m_receiveThread = nullptr;
};

const wchar_t kLoopbackPath[] = L"\\\\.\\LoopbackBench";
const wchar_t kPrinterPath[] = L"\\\\.\\SimPrinterLinkBench";

class SilentModel final : public simprinter::IPrinterModel {
public:
    void OnMessage(const simprinter::PcMessage&, simprinter::IPrinterPort&) override {}
    bool Answers() const override { return false; }
};

std::unique_ptr<simprinter::SimulatedPrinter> Printer(std::shared_ptr<simprinter::IPrinterModel> model) {
    simprinter::SimulatedPrinterOptions options;
    options.path = kPrinterPath;
    options.model = std::move(model);
    return std::make_unique<simprinter::SimulatedPrinter>(options);
}

const BYTE kHint[] = {0x28, 0x01};

// ---- Baseline ----------------------------------------------------------------------------
void BM_EventPingPong(benchmark::State& state) { EventPingPongRoundTrips(state); }
BENCHMARK(BM_EventPingPong)->UseRealTime();

void BM_FutexPingPong(benchmark::State& state) { RawRoundTrips<FutexPingPong>(state); }
BENCHMARK(BM_FutexPingPong)->UseRealTime();

void BM_EventfdPingPong(benchmark::State& state) { RawRoundTrips<EventfdPingPong>(state); }
BENCHMARK(BM_EventfdPingPong)->UseRealTime();

// ---- One packet out, ACK back, sender released ----------------------------------------------
void BM_OnePacketAcked(benchmark::State& state) {
    auto printer = Printer(std::make_shared<SilentModel>());
    DirectLink link(kPrinterPath);
    for (auto _ : state) link.Send(kHint, sizeof(kHint), 0x7128);
}
BENCHMARK(BM_OnePacketAcked)->UseRealTime();

// Post -> send thread -> device -> ACK -> receive thread -> sender released, through the
// exported entry point. The printer answers with an echo of the message; the controller's
// take of the echo ends the round, so this is one hand-over more than the definition counts
// in each direction.
void BM_PostedRoundTripWithEcho(benchmark::State& state) {
    auto printer = Printer(nullptr);  // the echo model
    CPriorityQueue controller(QUEUE_PRIORITIES);
    LLThread_AL* thread = CreateLinkLayerThread();
    thread->m_pControllerQueue = &controller;
    CMessageSL* init = CMessageSL::Create(0, 0, LL_MSG_INIT);
    FillInitRecord(*init, 0, kPrinterPath, nullptr);
    thread->m_Queue.Post(WM_LL_MESSAGE, init, 1);
    for (auto _ : state) {
        CMessageSL* record = CMessageSL::Create(0, 0, 0x3101);
        record->m_data[0] = 0x01;
        record->m_dataLength = 1;
        thread->m_Queue.Post(WM_LL_MESSAGE, record, 1);
        QueueItem* echo = controller.Take(INFINITE);
        CMessageSL::Destroy(echo->m_pMessage);
        delete echo;
    }
    thread->Finalize(nullptr);
}
BENCHMARK(BM_PostedRoundTripWithEcho)->UseRealTime();

// ---- 1020-byte messages ---------------------------------------------------------------------
void BM_Message1020(benchmark::State& state) {
    auto printer = Printer(std::make_shared<SilentModel>());
    DirectLink link(kPrinterPath);
    BYTE data[MESSAGE_DATA_SIZE];
    for (unsigned i = 0; i < sizeof(data); ++i) data[i] = BYTE(i);
    for (auto _ : state) link.Send(data, sizeof(data), 0x3100);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Message1020)->UseRealTime();

// ---- How the cost grows ---------------------------------------------------------------------
// One message of range(0) bytes (1, 254: one packet; 255: two; 1020: five).
void BM_MessageOfBytes(benchmark::State& state) {
    auto printer = Printer(std::make_shared<SilentModel>());
    DirectLink link(kPrinterPath);
    std::vector<BYTE> data(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < data.size(); ++i) data[i] = BYTE(i + 1);
    for (auto _ : state) link.Send(data.data(), DWORD(data.size()), 0x3100);
}
BENCHMARK(BM_MessageOfBytes)->Arg(1)->Arg(254)->Arg(255)->Arg(1020)->UseRealTime();

// range(0) controller threads post one-packet messages through the exported entry point; the
// printer says nothing back, the link's statistics tell when all have been sent. Time per
// message.
void BM_PostingThreads(benchmark::State& state) {
    const int posters = static_cast<int>(state.range(0));
    const int perPoster = 64;
    auto printer = Printer(std::make_shared<SilentModel>());
    CPriorityQueue controller(QUEUE_PRIORITIES);
    LLThread_AL* thread = CreateLinkLayerThread();
    thread->m_pControllerQueue = &controller;
    CMessageSL* init = CMessageSL::Create(0, 0, LL_MSG_INIT);
    FillInitRecord(*init, 0, kPrinterPath, nullptr);
    thread->m_Queue.Post(WM_LL_MESSAGE, init, 1);
    auto sent = [&] {
        LinkStatistics statistics{};
        GetLinkStatistics(thread, &statistics, sizeof statistics);
        return statistics.messagesSent + statistics.sendFailures;
    };
    for (auto _ : state) {
        const ULONGLONG before = sent();
        std::vector<std::thread> threads;
        for (int p = 0; p < posters; ++p) {
            threads.emplace_back([&] {
                for (int i = 0; i < perPoster; ++i) {
                    CMessageSL* record = CMessageSL::Create(0, 0, 0x3101);
                    record->m_data[0] = 0x01;
                    record->m_dataLength = 1;
                    thread->m_Queue.Post(WM_LL_MESSAGE, record, 1);
                }
            });
        }
        for (auto& poster : threads) poster.join();
        // Polled in steps far below a batch's time, without taking a core from the link's threads.
        while (sent() - before < ULONGLONG(posters * perPoster)) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    state.SetItemsProcessed(state.iterations() * posters * perPoster);
    thread->Finalize(nullptr);
    while (QueueItem* item = controller.Take(0)) {
        CMessageSL::Destroy(item->m_pMessage);
        delete item;
    }
}
BENCHMARK(BM_PostingThreads)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

// ---- The same over the loopback device (no printer): a lone packet and a 1020-byte message --
template <size_t Bytes>
void LoopbackMessage(benchmark::State& state) {
    auto device = std::make_shared<LoopbackDevice>();
    win32::RegisterDeviceBackend(kLoopbackPath, device);
    {
        DirectLink link(kLoopbackPath);
        BYTE data[Bytes] = {0x01};
        for (auto _ : state) link.Send(data, Bytes, 0x3100);
    }
    win32::UnregisterDeviceBackend(kLoopbackPath);
}
void BM_LoopbackOnePacket(benchmark::State& state) { LoopbackMessage<2>(state); }
BENCHMARK(BM_LoopbackOnePacket)->UseRealTime();
void BM_LoopbackFullPacket(benchmark::State& state) { LoopbackMessage<MAX_PACKET_DATA>(state); }
BENCHMARK(BM_LoopbackFullPacket)->UseRealTime();
void BM_LoopbackMessage1020(benchmark::State& state) { LoopbackMessage<MESSAGE_DATA_SIZE>(state); }
BENCHMARK(BM_LoopbackMessage1020)->UseRealTime();

// ---- Fixed counts, for counting system calls and context switches per packet ---------------
//   strace -c -f bench_link --quick --rounds=1 --benchmark_filter=Counted
// (or perf stat -e context-switches): each runs exactly 20000 packets.
void BM_OnePacketCounted(benchmark::State& state) { BM_OnePacketAcked(state); }
BENCHMARK(BM_OnePacketCounted)->Iterations(20000)->UseRealTime();
void BM_Message1020Counted(benchmark::State& state) { BM_Message1020(state); }
BENCHMARK(BM_Message1020Counted)->Iterations(4000)->UseRealTime();
void BM_FutexPingPongCounted(benchmark::State& state) { RawRoundTrips<FutexPingPong>(state); }
BENCHMARK(BM_FutexPingPongCounted)->Iterations(20000)->UseRealTime();

// ---- Heap allocations per packet --------------------------------------------------------------
void BM_SendPathAllocations(benchmark::State& state) {
    auto device = std::make_shared<LoopbackDevice>();
    win32::RegisterDeviceBackend(kLoopbackPath, device);
    {
        DirectLink link(kLoopbackPath);
        BYTE data[MESSAGE_DATA_SIZE] = {0x00};
        link.Send(data, sizeof(data), 0x3100);  // warm up: first-use allocations are not per packet
        long packets = 0;
        const long before = g_allocations.load();
        for (auto _ : state) {
            link.Send(data, sizeof(data), 0x3100);
            packets += 5;
        }
        const double allocations = double(g_allocations.load() - before);
        state.counters["allocs_per_packet"] = allocations / double(packets);
    }
    win32::UnregisterDeviceBackend(kLoopbackPath);
}
BENCHMARK(BM_SendPathAllocations)->UseRealTime();

void BM_ReceivePathAllocations(benchmark::State& state) {
    auto device = std::make_shared<LoopbackDevice>();
    win32::RegisterDeviceBackend(kLoopbackPath, device);
    {
        DirectLink link(kLoopbackPath);
        // One message of five packets from the printer, with alternating sequence bits.
        LoopbackDevice::Packet packets[5];
        BYTE data[254] = {};
        BYTE bit = 0;
        for (int p = 0; p < 5; ++p) {
            packets[p].length = BuildDataPacket(packets[p].bytes, p < 4 ? STX_M : STX, 0x4100, data, 254, bit);
            bit ^= SEQUENCE_BIT;
        }
        auto receiveOne = [&] {
            for (const auto& packet : packets) device->Push(packet);
            QueueItem* item = link.controller.Take(INFINITE);
            CMessageSL::Destroy(item->m_pMessage);
            delete item;
        };
        // Warm up: first-use growth (the record pool, the queue's lists, the free list of
        // items, the waits' registrations) is not per message.
        for (int i = 0; i < 100; ++i) receiveOne();
        long count = 0;
        const long before = g_allocations.load();
        for (auto _ : state) {
            receiveOne();
            count += 5;
        }
        // Read once: filling in the counters allocates too.
        const double allocations = double(g_allocations.load() - before);
        state.counters["allocs_per_packet"] = allocations / double(count);
        state.counters["allocs_per_message"] = allocations / double(count / 5);
    }
    win32::UnregisterDeviceBackend(kLoopbackPath);
}
BENCHMARK(BM_ReceivePathAllocations)->UseRealTime();

const std::vector<std::string> kRaw = {"BM_FutexPingPong", "BM_EventfdPingPong"};

const std::vector<rounds::Figure> kFigures = {
    rounds::Ratio("one-packet round trip / raw ping-pong", "BM_OnePacketAcked", kRaw).AtMost(1.5),
    rounds::Rate("1020-byte messages, rate of five raw hand-offs", "BM_Message1020", kRaw, 5).AtLeast(0.8),
    rounds::Ratio("posted message and its echo / raw ping-pong", "BM_PostedRoundTripWithEcho", kRaw),
    rounds::Ratio("one-packet round trip / platform event ping-pong", "BM_OnePacketAcked", {"BM_EventPingPong"}),
    rounds::Counter("heap allocations per packet sent", "BM_SendPathAllocations", "allocs_per_packet").AtMost(0),
    rounds::Counter("heap allocations per message received", "BM_ReceivePathAllocations", "allocs_per_message")
        .AtMost(0),
    rounds::Ratio("loopback: a packet of a 1020-byte message / a lone packet", "BM_LoopbackMessage1020",
                  {"BM_LoopbackOnePacket"}, 5),
    rounds::Ratio("loopback: a packet of a 1020-byte message / a lone 254-byte packet", "BM_LoopbackMessage1020",
                  {"BM_LoopbackFullPacket"}, 5),
    rounds::Ratio("loopback: lone packet / raw ping-pong", "BM_LoopbackOnePacket", kRaw),
    rounds::Ratio("message of 1 byte / raw ping-pong", "BM_MessageOfBytes/1", kRaw),
    rounds::Ratio("message of 254 bytes (1 packet) / raw ping-pong", "BM_MessageOfBytes/254", kRaw),
    rounds::Ratio("message of 255 bytes (2 packets) / raw ping-pong", "BM_MessageOfBytes/255", kRaw),
    rounds::Ratio("message of 1020 bytes (5 packets) / raw ping-pong", "BM_MessageOfBytes/1020", kRaw),
    rounds::Ratio("1 posting thread, per message / raw ping-pong", "BM_PostingThreads/1", kRaw, 64),
    rounds::Ratio("2 posting threads, per message / raw ping-pong", "BM_PostingThreads/2", kRaw, 128),
    rounds::Ratio("4 posting threads, per message / raw ping-pong", "BM_PostingThreads/4", kRaw, 256),
};

}  // namespace

int main(int argc, char** argv) { return rounds::Main(argc, argv, kFigures); }
