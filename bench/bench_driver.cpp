// One data packet to the simulated printer and its ACK back, through the raw device calls and
// through the driver layer, vs the raw hand-overs in the same binary; run in rounds
// (common/Rounds.h): the figures are medians of per-round ratios.
//
// The link hands an ACK over twice: the receive thread, blocked in the device, takes it and
// sets the sender's event. BM_SendAckViaReceiveThread does exactly that with two handles and
// two threads, so its ratio to BM_EventPingPong is the device's cost on top of the hand-overs;
// BM_SendThenReceiveOnOneThread shows the device calls alone.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "common/EventPingPong.h"
#include "common/RawPingPong.h"
#include "common/Rounds.h"
#include "driver/Driver_AL.h"
#include "trace/TraceChannel.h"
#include "printer/SimulatedPrinter.h"
#include "linkdriver/LinkDevice.h"
#include "linklayer/PacketFormat.h"
#include "win32/Win32.h"

namespace {

const wchar_t kBenchPrinterPath[] = L"\\\\.\\SimPrinterBench";

// Takes every message and says nothing, so that only ACKs come back.
class SilentModel final : public simprinter::IPrinterModel {
public:
    void OnMessage(const simprinter::PcMessage&, simprinter::IPrinterPort&) override {}
    bool Answers() const override { return false; }
};

simprinter::SimulatedPrinterOptions BenchPrinter() {
    simprinter::SimulatedPrinterOptions options;
    options.path = kBenchPrinterPath;
    options.model = std::make_shared<SilentModel>();
    return options;
}

HANDLE Open() {
    return CreateFileW(kBenchPrinterPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The send thread's request for the reply-hint packet, with the given sequence bit.
DRIVER_PACKET SendRequest(BYTE sequenceBit) {
    const BYTE data[] = {0x28, 0x01};
    DRIVER_PACKET request{};
    request.ulLength = BuildDataPacket(request.ucData, STX, 0x7128, data, 2, sequenceBit);
    request.ulReserved = 1;
    return request;
}

bool Send(HANDLE device, DRIVER_PACKET& request) {
    DWORD returned = 0;
    return DeviceIoControl(device, IOCTL_LINK_SEND_PACKET, &request, sizeof(request), nullptr, 0,
                           &returned, nullptr) != FALSE;
}

bool Receive(HANDLE device, DRIVER_PACKET& answer) {
    DRIVER_PACKET request{};
    request.ulReserved = 1;
    request.ulLength = MAX_PACKET_SIZE;
    DWORD returned = 0;
    return DeviceIoControl(device, IOCTL_LINK_RECEIVE_PACKET, &request, sizeof(request), &answer,
                           sizeof(answer), &returned, nullptr) != FALSE;
}

void BM_EventPingPong(benchmark::State& state) { EventPingPongRoundTrips(state); }
BENCHMARK(BM_EventPingPong)->UseRealTime();

void BM_FutexPingPong(benchmark::State& state) { RawRoundTrips<FutexPingPong>(state); }
BENCHMARK(BM_FutexPingPong)->UseRealTime();

void BM_EventfdPingPong(benchmark::State& state) { RawRoundTrips<EventfdPingPong>(state); }
BENCHMARK(BM_EventfdPingPong)->UseRealTime();

// Times send -> ACK read back by a receiving thread -> sender released. send(request) hands
// the printer one packet; receiveAck() reads one packet and says whether it was an ACK. The
// printer's stop ends the receive in progress.
template <class Send, class ReceiveAck>
void TimeAckRoundTrips(benchmark::State& state, simprinter::SimulatedPrinter& printer, Send send,
                       ReceiveAck receiveAck) {
    const HANDLE ackEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> run{true};
    std::thread receiving([&] {
        while (run.load(std::memory_order_acquire)) {
            if (receiveAck()) SetEvent(ackEvent);
        }
    });
    DRIVER_PACKET requests[2] = {SendRequest(0x00), SendRequest(0x80)};
    unsigned next = 0;
    for (auto _ : state) {
        if (!send(requests[next])) state.SkipWithError("send failed");
        WaitForSingleObject(ackEvent, INFINITE);
        next ^= 1;
    }
    run.store(false, std::memory_order_release);
    printer.Stop();
    receiving.join();
    CloseHandle(ackEvent);
}

void BM_SendAckViaReceiveThread(benchmark::State& state) {
    simprinter::SimulatedPrinter printer(BenchPrinter());
    const HANDLE sender = Open();
    const HANDLE receiver = Open();
    TimeAckRoundTrips(
        state, printer, [&](DRIVER_PACKET& request) { return Send(sender, request); },
        [&] {
            DRIVER_PACKET answer;
            return Receive(receiver, answer) && answer.ulLength == 1 &&
                   ClassifyReceivedByte(answer.ucData[0]) == ReceivedKind::Ack;
        });
    CloseHandle(receiver);
    CloseHandle(sender);
}
BENCHMARK(BM_SendAckViaReceiveThread)->UseRealTime();

// The same through the driver layer: Driver_AL::SendPacket on one instance, the ACK read back
// with Driver_AL::ReceivePacket on a second instance by another thread. Tracing is off.
void BM_DriverSendPacketAck(benchmark::State& state) {
    simprinter::SimulatedPrinter printer(BenchPrinter());
    CTraceChannel trace(L"LLBIN_TRACE");
    DriverPair pair;
    Driver_AL* sender = CreateDriverInstance(kBenchPrinterPath, &trace, &pair);
    Driver_AL* receiver = CreateDriverInstance(kBenchPrinterPath, &trace, &pair);
    if (sender != nullptr && receiver != nullptr) {
        TimeAckRoundTrips(
            state, printer,
            [&](DRIVER_PACKET& request) { return sender->SendPacket(request.ucData, request.ulLength); },
            [&] {
                BYTE buffer[MAX_PACKET_SIZE];
                DWORD length = 0;
                try {
                    receiver->ReceivePacket(buffer, length);
                } catch (const SL_Exception&) {
                    return false;
                }
                return length == 1 && ClassifyReceivedByte(buffer[0]) == ReceivedKind::Ack;
            });
    } else {
        state.SkipWithError("the printer did not open");
    }
    ReleaseDriverInstance(receiver);
    ReleaseDriverInstance(sender);
}
BENCHMARK(BM_DriverSendPacketAck)->UseRealTime();

void BM_SendThenReceiveOnOneThread(benchmark::State& state) {
    simprinter::SimulatedPrinter printer(BenchPrinter());
    const HANDLE sender = Open();
    const HANDLE receiver = Open();
    DRIVER_PACKET requests[2] = {SendRequest(0x00), SendRequest(0x80)};
    DRIVER_PACKET answer;
    unsigned next = 0;
    for (auto _ : state) {
        if (!Send(sender, requests[next]) || !Receive(receiver, answer)) {
            state.SkipWithError("device call failed");
        }
        next ^= 1;
    }
    CloseHandle(receiver);
    CloseHandle(sender);
}
BENCHMARK(BM_SendThenReceiveOnOneThread)->UseRealTime();

const std::vector<rounds::Figure> kFigures = {
    rounds::Ratio("driver SendPacket+ACK / the same device calls made directly", "BM_DriverSendPacketAck",
                  {"BM_SendAckViaReceiveThread"})
        .AtMost(1.2),
    rounds::Ratio("device calls, send + ACK via a receiving thread / raw ping-pong", "BM_SendAckViaReceiveThread",
                  {"BM_FutexPingPong", "BM_EventfdPingPong"}),
    rounds::Ratio("device calls, send then receive on one thread / raw ping-pong", "BM_SendThenReceiveOnOneThread",
                  {"BM_FutexPingPong", "BM_EventfdPingPong"}),
};

}  // namespace

int main(int argc, char** argv) { return rounds::Main(argc, argv, kFigures); }
