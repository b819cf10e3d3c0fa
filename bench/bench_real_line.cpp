// The link over a pty, against a raw ping-pong of the same bytes over a pty in the same binary:
//   - one packet: Driver_AL::SendPacket -> the byte-stream printer (linksim's engine) on the
//     master -> its ACK -> read by a receiving thread through the serial driver -> the sender
//     released, vs writing the packet, the far end reading it and writing the ACK, the sender
//     reading the ACK;
//   - a 1020-byte message: its five packets, each waiting for its ACK the same way, vs five
//     raw hand-offs of the same packets.
// Run in rounds (common/Rounds.h): each round runs the four in random order (at least 12
// rounds); the figure is the median of the per-round ratios, printed at the end.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "common/Rounds.h"
#include "driver/Driver_AL.h"
#include "linkdriver/SerialLineDriver.h"
#include "linklayer/PacketFormat.h"
#include "printer/StreamPrinter.h"
#include "trace/TraceChannel.h"
#include "win32/Win32.h"

namespace {

using Packet = std::vector<BYTE>;

struct Pty {
    int master = -1;
    int slave = -1;
    std::string slavePath;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        slavePath = ptsname(master);
        slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios mode{};
        tcgetattr(slave, &mode);
        cfmakeraw(&mode);
        tcsetattr(slave, TCSANOW, &mode);
    }
    ~Pty() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
};

bool ReadExactly(int fd, BYTE* bytes, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t got = read(fd, bytes + done, count - done);
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// The packets of a message of n data bytes, as the packetizer cuts it, bits alternating.
std::vector<Packet> MessagePackets(size_t n) {
    std::vector<BYTE> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<BYTE>(i);
    std::vector<Packet> packets;
    BYTE bit = 0;
    for (size_t at = 0; at < n; at += MAX_PACKET_DATA) {
        const size_t piece = std::min<size_t>(MAX_PACKET_DATA, n - at);
        BYTE buffer[MAX_PACKET_SIZE];
        const unsigned length = BuildDataPacket(buffer, at + piece < n ? STX_M : STX, 0x3101, data.data() + at,
                                                static_cast<unsigned>(piece), bit);
        packets.emplace_back(buffer, buffer + length);
        bit ^= SEQUENCE_BIT;
    }
    return packets;
}

// The raw line: the far end reads each packet whole (it knows the lengths) and answers an ACK.
void RawHandOffs(benchmark::State& state, const std::vector<Packet>& packets) {
    Pty pty;
    std::atomic<bool> run{true};
    std::thread farEnd([&] {
        BYTE buffer[MAX_PACKET_SIZE];
        while (run.load()) {
            for (const Packet& packet : packets) {
                if (!ReadExactly(pty.master, buffer, packet.size())) return;
                const BYTE ack = static_cast<BYTE>(ACK | (packet.back() & SEQUENCE_BIT));
                if (write(pty.master, &ack, 1) != 1) return;
            }
        }
    });
    for (auto _ : state) {
        for (const Packet& packet : packets) {
            BYTE ack = 0;
            if (write(pty.slave, packet.data(), packet.size()) != ssize_t(packet.size()) ||
                !ReadExactly(pty.slave, &ack, 1)) {
                state.SkipWithError("the raw line failed");
                break;
            }
        }
    }
    run.store(false);
    close(pty.slave);  // ends the far end's read
    pty.slave = -1;
    farEnd.join();
}

class SilentModel final : public simprinter::IPrinterModel {
public:
    void OnMessage(const simprinter::PcMessage&, simprinter::IPrinterPort&) override {}
};

// The link's driver layer over the serial driver, the byte-stream printer at the far end.
void LinkOverPty(benchmark::State& state, const std::vector<Packet>& packets) {
    linkdriver::RegisterSerialLineDriver();
    Pty pty;
    simprinter::StreamPrinterOptions options;
    options.model = std::make_shared<SilentModel>();
    auto printer = std::make_unique<simprinter::StreamPrinter>(dup(pty.master), options);
    const std::wstring path(pty.slavePath.begin(), pty.slavePath.end());
    CTraceChannel trace(L"LLBIN_TRACE");
    Driver_AL* sender = CreateDriverInstance(path, &trace);
    Driver_AL* receiver = CreateDriverInstance(path, &trace);
    if (sender == nullptr || receiver == nullptr) {
        state.SkipWithError("the serial line did not open");
    } else {
        const HANDLE ackEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        std::atomic<bool> run{true};
        std::thread receiving([&] {
            BYTE buffer[MAX_PACKET_SIZE];
            while (run.load(std::memory_order_acquire)) {
                DWORD length = 0;
                try {
                    receiver->ReceivePacket(buffer, length);
                } catch (const SL_Exception&) {
                    continue;
                }
                if (length == 1 && ClassifyReceivedByte(buffer[0]) == ReceivedKind::Ack) SetEvent(ackEvent);
            }
        });
        for (auto _ : state) {
            for (const Packet& packet : packets) {
                if (!sender->SendPacket(packet.data(), static_cast<DWORD>(packet.size())) ||
                    WaitForSingleObject(ackEvent, 5000) != WAIT_OBJECT_0) {
                    state.SkipWithError("no ACK");
                    break;
                }
            }
        }
        run.store(false, std::memory_order_release);
        receiving.join();
        CloseHandle(ackEvent);
    }
    ReleaseDriverInstance(receiver);
    ReleaseDriverInstance(sender);
    printer.reset();
}

const std::vector<Packet>& OnePacket() {
    static const std::vector<Packet> packets = MessagePackets(2);
    return packets;
}
const std::vector<Packet>& FullMessage() {
    static const std::vector<Packet> packets = MessagePackets(1020);
    return packets;
}

void BM_RawPtyPingPong(benchmark::State& state) { RawHandOffs(state, OnePacket()); }
void BM_LinkPacketOverPty(benchmark::State& state) { LinkOverPty(state, OnePacket()); }
void BM_RawPtyFiveHandOffs(benchmark::State& state) { RawHandOffs(state, FullMessage()); }
void BM_Link1020ByteMessageOverPty(benchmark::State& state) { LinkOverPty(state, FullMessage()); }
BENCHMARK(BM_RawPtyPingPong)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_LinkPacketOverPty)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_RawPtyFiveHandOffs)->UseRealTime()->Iterations(500);
BENCHMARK(BM_Link1020ByteMessageOverPty)->UseRealTime()->Iterations(500);

const std::vector<rounds::Figure> kFigures = {
    rounds::Ratio("pty: one packet through the serial driver / raw pty ping-pong", "BM_LinkPacketOverPty",
                  {"BM_RawPtyPingPong"})
        .AtMost(1.3),
    rounds::Rate("pty: 1020-byte messages, rate of five raw pty hand-offs", "BM_Link1020ByteMessageOverPty",
                 {"BM_RawPtyFiveHandOffs"})
        .AtLeast(0.8),
};

}  // namespace

int main(int argc, char** argv) { return rounds::Main(argc, argv, kFigures); }
