// The working link against the two-thread event ping-pong in the same binary:
//   - one packet out and its ACK back through the receive thread, the sender released
//     (post -> send thread included, and without the post);
//   - 1020-byte messages (five acknowledged packets) against five ping-pong hand-offs;
//   - heap allocations per packet on the send and the receive path, counted by a replaced
//     global allocator over a device that allocates nothing itself.

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "common/EventPingPong.h"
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

class LoopbackFile : public win32::IDeviceFile {
public:
    explicit LoopbackFile(std::shared_ptr<LoopbackDevice> device) : m_device(std::move(device)) {}
    DWORD IoControl(DWORD code, const void* in, DWORD, void* out, DWORD, DWORD* returned) override {
        return m_device->Control(code, in, out, returned);
    }

private:
    std::shared_ptr<LoopbackDevice> m_device;
};

std::unique_ptr<win32::IDeviceFile> LoopbackDevice::Open(DWORD, DWORD*) {
    return std::make_unique<LoopbackFile>(shared_from_this());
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
        m_thread->m_Driver = CreateDriverInstance(path, m_thread->m_pTrace);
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

void BM_FivePingPongs(benchmark::State& state) {
    EventPingPong pingPong;
    pingPong.Start();
    for (auto _ : state) pingPong.RoundTrips(5);
    pingPong.Stop();
}
BENCHMARK(BM_FivePingPongs)->UseRealTime();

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
        state.counters["allocs_per_packet"] = double(g_allocations.load() - before) / double(packets);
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
        receiveOne();  // warm up
        long count = 0;
        const long before = g_allocations.load();
        for (auto _ : state) {
            receiveOne();
            count += 5;
        }
        state.counters["allocs_per_packet"] = double(g_allocations.load() - before) / double(count);
        state.counters["allocs_per_message"] = double(g_allocations.load() - before) / double(count / 5);
    }
    win32::UnregisterDeviceBackend(kLoopbackPath);
}
BENCHMARK(BM_ReceivePathAllocations)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
