// The link over a pty, against a raw ping-pong of the same bytes over a pty in the same binary:
//   - one packet: Driver_AL::SendPacket -> the byte-stream printer (linksim's engine) on the
//     master -> its ACK -> read by a receiving thread through the serial driver -> the sender
//     released, vs writing the packet, the far end reading it and writing the ACK, the sender
//     reading the ACK;
//   - a 1020-byte message: its five packets, each waiting for its ACK the same way, vs five
//     raw hand-offs of the same packets.
// Run in rounds (common/Rounds.h): each round runs them all in random order (at least 12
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

enum class FarEnd { StreamPrinter, Raw };

// The raw far end, answering also the SYNs the serial driver writes (when it opens the line).
void FarEndAnsweringSyn(int fd, const std::vector<Packet>& packets, std::atomic<bool>& run) {
    BYTE buffer[MAX_PACKET_SIZE];
    while (run.load()) {
        for (const Packet& packet : packets) {
            for (;;) {
                if (!ReadExactly(fd, buffer, 1)) return;
                if (buffer[0] != SYN) break;
                if (!ReadExactly(fd, buffer + 1, 2)) return;
                const BYTE synAck = ACK;
                if (write(fd, &synAck, 1) != 1) return;
            }
            if (!ReadExactly(fd, buffer + 1, packet.size() - 1)) return;
            const BYTE ack = static_cast<BYTE>(ACK | (packet.back() & SEQUENCE_BIT));
            if (write(fd, &ack, 1) != 1) return;
        }
    }
}

// The link's driver layer over the serial driver, the byte-stream printer (or the raw far end)
// at the other end of the pty.
void LinkOverPty(benchmark::State& state, const std::vector<Packet>& packets,
                 FarEnd farEnd = FarEnd::StreamPrinter) {
    linkdriver::RegisterSerialLineDriver();
    Pty pty;
    std::atomic<bool> run{true};
    std::unique_ptr<simprinter::StreamPrinter> printer;
    std::thread rawFarEnd;
    if (farEnd == FarEnd::StreamPrinter) {
        simprinter::StreamPrinterOptions options;
        options.model = std::make_shared<SilentModel>();
        printer = std::make_unique<simprinter::StreamPrinter>(dup(pty.master), options);
    } else {
        rawFarEnd = std::thread([&] { FarEndAnsweringSyn(pty.master, packets, run); });
    }
    const std::wstring path(pty.slavePath.begin(), pty.slavePath.end());
    CTraceChannel trace(L"LLBIN_TRACE");
    DriverPair pair;
    Driver_AL* sender = CreateDriverInstance(path, &trace, &pair);
    Driver_AL* receiver = CreateDriverInstance(path, &trace, &pair);
    if (sender == nullptr || receiver == nullptr) {
        state.SkipWithError("the serial line did not open");
    } else {
        const HANDLE ackEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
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
    run.store(false, std::memory_order_release);
    ReleaseDriverInstance(receiver);
    ReleaseDriverInstance(sender);
    printer.reset();
    if (rawFarEnd.joinable()) {
        close(pty.slave);  // the last handle on the line: ends the raw far end's read
        pty.slave = -1;
        rawFarEnd.join();
    }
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

// Where the time goes (figures without a goal): each half of the line against the other half
// raw, and the raw line with the link's hand-over of the ACK from one thread to another.

void BM_RawPcToStreamPrinter(benchmark::State& state) {
    Pty pty;
    simprinter::StreamPrinterOptions options;
    options.model = std::make_shared<SilentModel>();
    auto printer = std::make_unique<simprinter::StreamPrinter>(dup(pty.master), options);
    for (auto _ : state) {
        const Packet& packet = OnePacket()[0];
        BYTE ack = 0;
        if (write(pty.slave, packet.data(), packet.size()) != ssize_t(packet.size()) ||
            !ReadExactly(pty.slave, &ack, 1)) {
            state.SkipWithError("the raw line failed");
            break;
        }
    }
    printer.reset();
}

// The raw line with the ACK read by a second thread that hands it over with an event.
void BM_RawPtyAckHandedOver(benchmark::State& state) {
    Pty pty;
    std::atomic<bool> run{true};
    std::thread farEnd([&] {
        BYTE buffer[MAX_PACKET_SIZE];
        const Packet& packet = OnePacket()[0];
        while (run.load()) {
            if (!ReadExactly(pty.master, buffer, packet.size())) return;
            const BYTE ack = static_cast<BYTE>(ACK | (packet.back() & SEQUENCE_BIT));
            if (write(pty.master, &ack, 1) != 1) return;
        }
    });
    const HANDLE ackEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::thread receiving([&] {
        BYTE ack = 0;
        while (ReadExactly(pty.slave, &ack, 1) && run.load()) SetEvent(ackEvent);
    });
    for (auto _ : state) {
        const Packet& packet = OnePacket()[0];
        if (write(pty.slave, packet.data(), packet.size()) != ssize_t(packet.size()) ||
            WaitForSingleObject(ackEvent, 5000) != WAIT_OBJECT_0) {
            state.SkipWithError("the raw line failed");
            break;
        }
    }
    run.store(false);
    const BYTE wake = ACK;
    if (write(pty.master, &wake, 1) != 1) std::abort();  // ends the receiving thread's read
    receiving.join();
    close(pty.slave);  // ends the far end's read
    pty.slave = -1;
    farEnd.join();
    CloseHandle(ackEvent);
}
void BM_LinkPacketToRawFarEnd(benchmark::State& state) { LinkOverPty(state, OnePacket(), FarEnd::Raw); }
BENCHMARK(BM_LinkPacketToRawFarEnd)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_RawPcToStreamPrinter)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_RawPtyAckHandedOver)->UseRealTime()->Iterations(2000);

const std::vector<rounds::Figure> kFigures = {
    rounds::Ratio("pty: one packet through the serial driver / raw pty ping-pong", "BM_LinkPacketOverPty",
                  {"BM_RawPtyPingPong"})
        .AtMost(1.3),
    rounds::Rate("pty: 1020-byte messages, rate of five raw pty hand-offs", "BM_Link1020ByteMessageOverPty",
                 {"BM_RawPtyFiveHandOffs"})
        .AtLeast(0.8),
    // Where the time of the first figure goes: the link's side against a raw far end, the
    // printer against a raw PC side, and the raw line with the hand-over the link makes (the
    // ACK read by the receiving thread, the sender released by an event).
    rounds::Ratio("pty, where it goes: the serial driver and a raw far end / raw ping-pong",
                  "BM_LinkPacketToRawFarEnd", {"BM_RawPtyPingPong"}),
    rounds::Ratio("pty, where it goes: a raw PC side and the byte-stream printer / raw ping-pong",
                  "BM_RawPcToStreamPrinter", {"BM_RawPtyPingPong"}),
    rounds::Ratio("pty, where it goes: raw, the ACK handed over by a receiving thread / raw ping-pong",
                  "BM_RawPtyAckHandedOver", {"BM_RawPtyPingPong"}),
};

}  // namespace

int main(int argc, char** argv) { return rounds::Main(argc, argv, kFigures); }
