// The simulated printer's faults of real hardware: it talks while the PC talks, loses or
// corrupts the PC's packets, stops in the middle of its own message, restarts, answers late;
// and the observers that tell a ledger which messages it sent and which it cut.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "LinkDeviceCalls.h"
#include "PrinterTestSupport.h"
#include "printer/SimulatedPrinter.h"

namespace simprinter_tests {
namespace {

using namespace device_tests;

using simprinter::Fault;
using simprinter::SimulatedPrinter;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// One message of the printer's, as the observers see it or as the PC reassembles it.
struct Sent {
    char what = 'q';  // 'q' queued (onMessageToPc), 'c' cut (onMessageCut)
    WORD type = 0;
    Bytes data;
    bool operator==(const Sent& other) const {
        return what == other.what && type == other.type && data == other.data;
    }
};

// Reassembles the printer's packets as the PC's receive side does: the type byte first, the
// data after it; only STX_M leaves a message open.
class Reassembler {
public:
    // True when packet completes a message, now in *message.
    bool Feed(const Bytes& packet, Sent* message) {
        const size_t offset = packet[0] == STX_M || packet[0] == STX ? 2 : 1;
        const Bytes payload(packet.data() + offset, packet.data() + packet.size() - 1);
        if (!m_open) {
            m_current = Sent{};
            m_current.type = static_cast<WORD>(payload[0] << 8);
            m_current.data.assign(payload.begin() + 1, payload.end());
        } else {
            m_current.data.insert(m_current.data.end(), payload.begin(), payload.end());
        }
        m_open = packet[0] == STX_M;
        if (m_open) return false;
        if (!m_current.data.empty()) m_current.type |= m_current.data[0];
        *message = m_current;
        return true;
    }

private:
    bool m_open = false;
    Sent m_current;
};

bool IsAck(const Bytes& packet) { return packet.size() == 1 && (packet[0] & 0x7F) == ACK; }

class Observed {
public:
    void Add(char what, WORD type, const Bytes& data) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_log.push_back(Sent{what, type, data});
    }
    std::vector<Sent> Log() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_log;
    }
    size_t Queued() {
        std::lock_guard<std::mutex> guard(m_lock);
        return static_cast<size_t>(
            std::count_if(m_log.begin(), m_log.end(), [](const Sent& s) { return s.what == 'q'; }));
    }

private:
    std::mutex m_lock;
    std::vector<Sent> m_log;
};

simprinter::SimulatedPrinterOptions ObservedOptions(Observed& observed, std::uint32_t seed = 1) {
    simprinter::SimulatedPrinterOptions options = TestPrinterOptions(std::make_shared<RecordingModel>());
    options.seed = seed;
    options.onMessageToPc = [&observed](WORD type, const Bytes& data) { observed.Add('q', type, data); };
    options.onMessageCut = [&observed](WORD type, const Bytes& data) { observed.Add('c', type, data); };
    return options;
}

class HardwareFaultTest : public ::testing::Test {
protected:
    Observed m_observed;
    SimulatedPrinter m_printer{ObservedOptions(m_observed)};
    DeviceHandle m_device{m_printer.Path()};

    void SetUp() override { ASSERT_TRUE(m_device.valid()); }
    simprinter::PrinterCounters Counters() const { return m_printer.State().counters; }
    Bytes Receive() {
        const ReceiveAnswer answer = ReceivePacket(m_device.get());
        EXPECT_EQ(answer.error, 0u);
        return answer.packet;
    }
    std::vector<Bytes> Drain() {
        std::vector<Bytes> packets;
        while (Counters().queuedToPc != 0) packets.push_back(Receive());
        return packets;
    }
};

std::string TempPath(const char* name) {
    return ::testing::TempDir() + name + std::to_string(std::random_device{}()) + ".bin";
}

Bytes ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST_F(HardwareFaultTest, APacketLostOrCorruptedOnTheLineIsNeitherAcknowledgedNorDelivered) {
    struct Case {
        Fault fault;
        bool captured;
        unsigned simprinter::PrinterCounters::*counter;
    };
    const Case cases[] = {
        {Fault::LostPacketFromPc, false, &simprinter::PrinterCounters::packetsLostFromPc},
        {Fault::CorruptPacketFromPc, true, &simprinter::PrinterCounters::packetsCorruptedFromPc},
    };
    const std::string capture = TempPath("hardware_fault_line_");
    BYTE bit = 0;
    size_t delivered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        ASSERT_TRUE(m_printer.StartCapture(capture));
        const simprinter::PrinterCounters before = Counters();
        const Bytes packet = DataPacket(0x3102, MessageData(0x3102, 40), bit);
        m_printer.ScriptFault(c.fault);
        EXPECT_EQ(SendPacket(m_device.get(), packet), 0u);
        simprinter::PrinterCounters after = Counters();
        EXPECT_EQ(after.queuedToPc, 0u);
        EXPECT_EQ(after.packetsFromPc, before.packetsFromPc + 1);
        EXPECT_EQ(after.*c.counter, before.*c.counter + 1);
        EXPECT_EQ(m_printer.State().messagesFromPc.size(), delivered);
        EXPECT_EQ(ReadFile(capture).size(), c.captured ? packet.size() : 0u);

        // The PC sends it again, with the same bit: taken once, acknowledged.
        ASSERT_EQ(SendPacket(m_device.get(), packet), 0u);
        EXPECT_EQ(Drain(), std::vector<Bytes>{{static_cast<BYTE>(ACK | bit)}});
        EXPECT_EQ(m_printer.State().messagesFromPc.size(), ++delivered);
        EXPECT_EQ(m_printer.State().messagesFromPc.back().data, MessageData(0x3102, 40));
        bit ^= SEQUENCE_BIT;
    }
    m_printer.StopCapture();
    const simprinter::PrinterCounters counters = Counters();
    EXPECT_EQ(counters.checksumFailures, 1u);
    EXPECT_EQ(counters.repeatedPackets, 0u);
    std::remove(capture.c_str());
}

TEST_F(HardwareFaultTest, ACorruptedPacketAlwaysFailsTheChecksumAndKeepsItsFormAndBit) {
    const std::string capture = TempPath("hardware_fault_corrupt_");
    ASSERT_TRUE(m_printer.StartCapture(capture));
    m_printer.SetFaultRate(Fault::CorruptPacketFromPc, 1.0);
    std::mt19937 sizes(5);
    std::vector<Bytes> sent;
    for (unsigned i = 0; i < 400; ++i) {
        const size_t n = 1 + sizes() % MAX_PACKET_DATA;
        sent.push_back(DataPacket(0x3000 + i, MessageData(static_cast<WORD>(0x3000 + i), n),
                                  (i & 1) ? BYTE{0x80} : BYTE{0x00}, (i % 3) ? STX : STX_M));
        ASSERT_EQ(SendPacket(m_device.get(), sent.back()), 0u);
    }
    // Short-form packets too, which the PC never writes but the printer reads.
    sent.push_back({0xF3, 0x12, 0x34, 0x05, 0xBE});
    ASSERT_EQ(SendPacket(m_device.get(), sent.back()), 0u);
    m_printer.StopCapture();

    const simprinter::PrinterCounters counters = Counters();
    EXPECT_EQ(counters.checksumFailures, sent.size());
    EXPECT_EQ(counters.invalidPackets, 0u);
    EXPECT_EQ(counters.queuedToPc, 0u);
    EXPECT_TRUE(m_printer.State().messagesFromPc.empty());
    // Captured as the printer got them: one byte changed, never the header, the length byte or
    // the sequence bit.
    const Bytes got = ReadFile(capture);
    size_t total = 0;
    for (const Bytes& packet : sent) total += packet.size();
    ASSERT_EQ(got.size(), total);
    size_t at = 0;
    for (const Bytes& packet : sent) {
        const Bytes arrived(got.data() + at, got.data() + at + packet.size());
        at += packet.size();
        int changed = 0;
        for (size_t i = 0; i < packet.size(); ++i) changed += arrived[i] != packet[i];
        EXPECT_EQ(changed, 1);
        EXPECT_EQ(arrived[0], packet[0]);
        if (packet[0] == STX || packet[0] == STX_M) {
            EXPECT_EQ(arrived[1], packet[1]);
        }
        EXPECT_EQ(arrived.back() & SEQUENCE_BIT, packet.back() & SEQUENCE_BIT);
    }
    std::remove(capture.c_str());
}

TEST_F(HardwareFaultTest, ATalkingPrinterSendsAMessageOfItsOwnAheadOfTheAck) {
    m_printer.SetFaultRate(Fault::Talks, 1.0);
    Reassembler pc;
    size_t single = 0;
    size_t several = 0;
    BYTE bit = 0;
    for (int i = 0; i < 40; ++i, bit ^= SEQUENCE_BIT) {
        SCOPED_TRACE(i);
        ASSERT_EQ(SendPacket(m_device.get(), DataPacket(0x3102, {0x02}, bit)), 0u);
        const std::vector<Bytes> packets = Drain();
        ASSERT_GE(packets.size(), 2u);
        EXPECT_EQ(packets.back(), Bytes{static_cast<BYTE>(ACK | bit)});
        Sent message;
        for (size_t p = 0; p + 1 < packets.size(); ++p) {
            EXPECT_EQ(PacketChecksum(packets[p].data(), static_cast<unsigned>(packets[p].size() - 1)) & 0x7F,
                      packets[p].back() & 0x7F);
            EXPECT_EQ(pc.Feed(packets[p], &message), p + 2 == packets.size());
        }
        (packets.size() == 2 ? single : several)++;
        const std::vector<Sent> log = m_observed.Log();
        ASSERT_EQ(log.size(), static_cast<size_t>(i + 1));
        EXPECT_EQ(log.back(), message);
        EXPECT_FALSE(message.type == 0x7127 || message.type == 0x7128 ||
                     (message.type >= 240 && message.type <= 251));
        EXPECT_GE(message.data.size(), 1u);
        EXPECT_LE(message.data.size(), 1020u);
    }
    EXPECT_GT(single, 0u);
    EXPECT_GT(several, 0u);
    EXPECT_EQ(Counters().messagesToPc, 40u);
    EXPECT_EQ(m_printer.State().messagesFromPc.size(), 40u);
}

TEST_F(HardwareFaultTest, AStoppedMessageKeepsItsFirstPacketAndOnlyAcksGoInTheQuiet) {
    const Bytes big = MessageData(0x4101, 600);
    m_printer.SetStopQuietTime(milliseconds(60000));
    m_printer.ScriptFault(Fault::StopsMidMessage);
    // A single packet does not take it: the fault waits for a message of several.
    m_printer.SendMessage(0x4100, {0x00});
    EXPECT_EQ(Drain(), std::vector<Bytes>{DataPacket(0x4100, {0x00}, 0x00)});
    m_printer.SendMessage(0x4101, big);
    m_printer.SendMessage(0x4102, {0x02});
    const Bytes first = Receive();
    ASSERT_EQ(first.size(), MAX_PACKET_SIZE);
    EXPECT_EQ(first[0], STX_M);
    EXPECT_EQ(first.back() & SEQUENCE_BIT, 0x80);

    // The PC's packets are still answered; the next message waits for the quiet's end.
    ASSERT_EQ(SendPacket(m_device.get(), DataPacket(0x3102, {0x02}, 0x00)), 0u);
    EXPECT_EQ(Receive(), Bytes{0x06});
    m_printer.SetReceiveTimeout(30);
    EXPECT_EQ(ReceivePacket(m_device.get()).error, static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    EXPECT_EQ(Counters().queuedToPc, 1u);

    const std::vector<Sent> expected = {{'q', 0x4100, {0x00}},
                                        {'q', 0x4101, big},
                                        {'c', 0x4101, big},
                                        {'q', 0x4102, {0x02}}};
    EXPECT_EQ(m_observed.Log(), expected);
    EXPECT_EQ(Counters().messagesCut, 1u);
}

TEST_F(HardwareFaultTest, TheQuietStartsWhenTheFirstPacketGoesAndThenTheBitGoesOn) {
    const milliseconds quiet{150};
    m_printer.SetStopQuietTime(quiet);
    m_printer.ScriptFault(Fault::StopsMidMessage);
    m_printer.SendMessage(0x4101, MessageData(0x4101, 600));
    m_printer.SendMessage(0x4102, {0x02});
    Receive();
    const steady_clock::time_point firstOut = steady_clock::now();
    const Bytes next = Receive();
    EXPECT_GE(steady_clock::now() - firstOut, quiet);
    EXPECT_EQ(next, DataPacket(0x4102, {0x02}, 0x80));
}

TEST_F(HardwareFaultTest, ARestartDropsWhatWasHalfSentAndStartsBothSequencesAgain) {
    m_printer.SetRestartSettleTime(milliseconds(0));
    const Bytes big = MessageData(0x4101, 600);
    m_printer.SendMessage(0x4101, big);
    EXPECT_EQ(Receive()[0], STX_M);  // bit 0x00; two packets still queued
    ASSERT_EQ(SendPacket(m_device.get(), DataPacket(0x3102, {0x02}, 0x00)), 0u);
    EXPECT_EQ(Receive(), Bytes{0x06});  // the ACK passes the printer's waiting packets

    m_printer.ScriptFault(Fault::Restarts);
    m_printer.SendMessage(0x4102, {0x02});
    // The rest of the old message is gone; the SYN comes before the new message, which starts
    // again at bit 0x00.
    EXPECT_EQ(Drain(), std::vector<Bytes>({{SYN, 0x00, 0x00}, DataPacket(0x4102, {0x02}, 0x00)}));

    // The next packet from the PC is taken whatever its bit.
    ASSERT_EQ(SendPacket(m_device.get(), DataPacket(0x3103, {0x03}, 0x00)), 0u);
    EXPECT_EQ(Drain(), std::vector<Bytes>{{0x06}});
    const simprinter::PrinterState state = m_printer.State();
    ASSERT_EQ(state.messagesFromPc.size(), 2u);
    EXPECT_EQ(state.messagesFromPc[1].type, 0x3103);
    EXPECT_EQ(state.counters.repeatedPackets, 0u);
    EXPECT_EQ(state.counters.restarts, 1u);
    EXPECT_EQ(state.counters.messagesCut, 1u);
    const std::vector<Sent> expected = {{'q', 0x4101, big}, {'c', 0x4101, big}, {'q', 0x4102, {0x02}}};
    EXPECT_EQ(m_observed.Log(), expected);
}

// Neither side could tell the rest of a message cut by a restart from a new message, nor a
// resend of the PC's last packet from a new one: while the PC may still send either, the
// restart waits for the first packet of the PC's next message and comes just before it.
TEST_F(HardwareFaultTest, ARestartWaitsForThePcsNextMessage) {
    m_printer.SetRestartSettleTime(milliseconds(0));
    ASSERT_EQ(SendPacket(m_device.get(), DataPacket(0x3102, MessageData(0x3102, 254), 0x00, STX_M)), 0u);
    m_printer.ScriptFault(Fault::Restarts);
    m_printer.SendMessage(0x4102, {0x02});
    EXPECT_EQ(Drain(), std::vector<Bytes>({{0x06}, DataPacket(0x4102, {0x02}, 0x00)}));
    EXPECT_EQ(Counters().restarts, 0u);
    // The message's last packet, then the same packet again (its ACK came too late for the
    // PC): a repeat, answered, and still no restart.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(SendPacket(m_device.get(), DataPacket(0x3102, {0x05}, 0x80)), 0u);
        EXPECT_EQ(Drain(), std::vector<Bytes>{{0x86}});
    }
    EXPECT_EQ(Counters().restarts, 0u);
    // The PC's next message: the restart comes before it is read.
    ASSERT_EQ(SendPacket(m_device.get(), DataPacket(0x3103, {0x03}, 0x00)), 0u);
    EXPECT_EQ(Drain(), std::vector<Bytes>({{SYN, 0x00, 0x00}, {0x06}}));
    const simprinter::PrinterState state = m_printer.State();
    ASSERT_EQ(state.messagesFromPc.size(), 2u);
    EXPECT_EQ(state.messagesFromPc[0].data.size(), 255u);
    EXPECT_EQ(state.messagesFromPc[1].type, 0x3103);
    EXPECT_EQ(state.counters.repeatedPackets, 1u);
    EXPECT_EQ(state.counters.restarts, 1u);
    // The printer's sequence starts again.
    m_printer.SendMessage(0x4103, {0x03});
    EXPECT_EQ(Drain(), std::vector<Bytes>{DataPacket(0x4103, {0x03}, 0x00)});
}

// A printer that restarted would take the PC's resend of a packet whose ACK was lost, or that
// it has not read in time, for a new packet: the restart waits until the PC has moved on, or
// has been quiet for the settle time since its last ACK.
TEST_F(HardwareFaultTest, ARestartWaitsWhileThePcMaySendItsLastPacketAgain) {
    m_printer.SetRestartSettleTime(std::chrono::hours(1));
    m_printer.ScriptFault(Fault::LostAck);
    ASSERT_EQ(SendPacket(m_device.get(), DataPacket(0x3102, {0x02}, 0x00)), 0u);
    m_printer.ScriptFault(Fault::Restarts);
    m_printer.SendMessage(0x4102, {0x02});
    EXPECT_EQ(Counters().restarts, 0u);
    // The resend is a repeat, answered and not delivered again.
    ASSERT_EQ(SendPacket(m_device.get(), DataPacket(0x3102, {0x02}, 0x00)), 0u);
    EXPECT_EQ(Drain(), std::vector<Bytes>({{0x06}, DataPacket(0x4102, {0x02}, 0x00)}));
    // The PC has its ACK, but the settle time has not passed: a message of the printer's own
    // does not bring the restart.
    m_printer.SendMessage(0x4103, {0x03});
    EXPECT_EQ(Drain(), std::vector<Bytes>{DataPacket(0x4103, {0x03}, 0x80)});
    EXPECT_EQ(Counters().restarts, 0u);
    // The PC's next message does.
    ASSERT_EQ(SendPacket(m_device.get(), DataPacket(0x3104, {0x04}, 0x80)), 0u);
    EXPECT_EQ(Drain(), std::vector<Bytes>({{SYN, 0x00, 0x00}, {0x86}}));
    const simprinter::PrinterState state = m_printer.State();
    EXPECT_EQ(state.messagesFromPc.size(), 2u);
    EXPECT_EQ(state.counters.repeatedPackets, 1u);
    EXPECT_EQ(state.counters.restarts, 1u);
    EXPECT_EQ(state.counters.messagesCut, 0u);
}

TEST_F(HardwareFaultTest, ALateAnswerHoldsUpItselfAndWhatIsQueuedBehindIt) {
    const milliseconds delay{80};
    m_printer.SetLateAckDelay(delay);
    m_printer.ScriptFault(Fault::LateAnswer);
    const steady_clock::time_point start = steady_clock::now();
    m_printer.SendMessage(0x4100, {0x00});
    m_printer.SendMessage(0x4101, {0x01});
    // An ACK passes the printer's waiting packets, as it does on the line.
    ASSERT_EQ(SendPacket(m_device.get(), DataPacket(0x3102, {0x02}, 0x00)), 0u);
    EXPECT_EQ(Receive(), Bytes{0x06});
    EXPECT_EQ(Receive(), DataPacket(0x4100, {0x00}, 0x00));
    EXPECT_GE(steady_clock::now() - start, delay);
    EXPECT_EQ(Receive(), DataPacket(0x4101, {0x01}, 0x80));
    // Only the next data packet.
    m_printer.SendMessage(0x4102, {0x02});
    EXPECT_EQ(Drain(), std::vector<Bytes>{DataPacket(0x4102, {0x02}, 0x00)});
}

// Everything the PC gets, and every observer call, over an exchange with every new fault at a
// rate: the PC sends packets, the printer sends a message now and then.
struct FaultRun {
    std::vector<Bytes> toPc;
    std::vector<Sent> observed;
    bool operator==(const FaultRun& other) const { return toPc == other.toPc && observed == other.observed; }
};

FaultRun RunWithFaults(std::uint32_t seed) {
    Observed observed;
    SimulatedPrinter printer(ObservedOptions(observed, seed));
    DeviceHandle device(printer.Path());
    EXPECT_TRUE(device.valid());
    // No quiet: in one, ACKs pass what waits, and the order would hang on the timing.
    printer.SetLateAckDelay(milliseconds(1));
    printer.SetStopQuietTime(milliseconds(0));
    for (Fault fault : {Fault::Talks, Fault::LostPacketFromPc, Fault::CorruptPacketFromPc,
                        Fault::StopsMidMessage, Fault::Restarts, Fault::LateAnswer}) {
        printer.SetFaultRate(fault, 0.25);
    }
    FaultRun run;
    BYTE bit = 0;
    for (int i = 0; i < 60; ++i) {
        if (i % 3 == 0) printer.SendMessage(static_cast<WORD>(0x4100 + i), MessageData(0x4100, 300));
        EXPECT_EQ(SendPacket(device.get(), DataPacket(0x3102, MessageData(0x3102, 20), bit)), 0u);
        while (printer.State().counters.queuedToPc != 0) {
            const Bytes packet = ReceivePacket(device.get()).packet;
            if (IsAck(packet) && (packet[0] & SEQUENCE_BIT) == bit) bit ^= SEQUENCE_BIT;
            run.toPc.push_back(packet);
        }
    }
    run.observed = observed.Log();
    return run;
}

TEST(HardwareFaultRates, AreReproducibleFromTheSeed) {
    const FaultRun first = RunWithFaults(21);
    EXPECT_TRUE(RunWithFaults(21) == first);
    EXPECT_FALSE(RunWithFaults(22) == first);
    const long cuts = std::count_if(first.observed.begin(), first.observed.end(),
                                    [](const Sent& s) { return s.what == 'c'; });
    EXPECT_GT(cuts, 0);
    const long syns = std::count_if(first.toPc.begin(), first.toPc.end(),
                                    [](const Bytes& p) { return p[0] == SYN; });
    EXPECT_GT(syns, 0);
}

// An observer that has not returned holds its message back, and the messages queued behind it;
// an ACK passes them, as it passes any packet still waiting.
TEST(HardwareFaultThreads, NothingOfAMessageGoesOutBeforeItsObserverHasReturned) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    simprinter::SimulatedPrinterOptions options = TestPrinterOptions(std::make_shared<RecordingModel>(), 30);
    options.onMessageToPc = [&](WORD, const Bytes&) {
        if (calls++ == 0) {
            entered.set_value();
            released.wait();
        }
    };
    SimulatedPrinter printer(options);
    DeviceHandle device(printer.Path());
    ASSERT_TRUE(device.valid());
    std::thread sending([&] { printer.SendMessage(0x4100, {0x00}); });
    entered.get_future().wait();
    // A second message meanwhile: its sender leaves the call to the thread at it.
    printer.SendMessage(0x4101, {0x01});
    ASSERT_EQ(SendPacket(device.get(), DataPacket(0x3102, {0x02}, 0x00)), 0u);
    EXPECT_EQ(ReceivePacket(device.get()).packet, Bytes{0x06});
    EXPECT_EQ(ReceivePacket(device.get()).error, static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    EXPECT_EQ(calls.load(), 1);
    release.set_value();
    sending.join();
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(ReceivePacket(device.get()).packet, DataPacket(0x4100, {0x00}, 0x00));
    EXPECT_EQ(ReceivePacket(device.get()).packet, DataPacket(0x4101, {0x01}, 0x80));
}

// A thread makes the printer talk while the PC sends and receives on two more: every message
// the PC reassembles was announced before its first packet came, and they come in the order
// the observer saw them.
TEST(HardwareFaultThreads, ObserversSeeEveryMessageInQueueOrderBeforeItsPackets) {
    Observed observed;
    SimulatedPrinter printer(ObservedOptions(observed, 3));
    DeviceHandle sender(printer.Path());
    DeviceHandle receiver(printer.Path());
    ASSERT_TRUE(sender.valid() && receiver.valid());
    printer.SetFaultRate(Fault::Talks, 0.5);
    printer.SetReceiveTimeout(50);
    const int kMessages = 200;
    const int kPcPackets = 200;

    std::atomic<bool> done{false};
    std::vector<Sent> reassembled;
    size_t announcedShort = 0;  // first packets that came before their announcement
    std::thread receiving([&] {
        Reassembler pc;
        bool open = false;
        while (!done.load() || printer.State().counters.queuedToPc != 0) {
            const ReceiveAnswer answer = ReceivePacket(receiver.get());
            if (answer.error != 0 || IsAck(answer.packet)) continue;
            if (!open && observed.Queued() <= reassembled.size()) ++announcedShort;
            Sent message;
            open = !pc.Feed(answer.packet, &message);
            if (!open) reassembled.push_back(message);
        }
    });
    std::thread talking([&] {
        for (int i = 0; i < kMessages; ++i) {
            const WORD type = static_cast<WORD>(0x5000 + i);
            printer.SendMessage(type, MessageData(type, static_cast<size_t>(1 + (i * 37) % 600)));
        }
    });
    BYTE bit = 0;
    for (int i = 0; i < kPcPackets; ++i, bit ^= SEQUENCE_BIT) {
        ASSERT_EQ(SendPacket(sender.get(), DataPacket(0x3102, {0x02}, bit)), 0u);
    }
    talking.join();
    done = true;
    receiving.join();

    std::vector<Sent> queued = observed.Log();
    for (Sent& s : queued) s.what = 'q';
    EXPECT_EQ(announcedShort, 0u);
    EXPECT_EQ(reassembled, queued);
    EXPECT_GE(queued.size(), static_cast<size_t>(kMessages));
    EXPECT_EQ(printer.State().counters.messagesToPc, queued.size());
    EXPECT_EQ(printer.State().messagesFromPc.size(), static_cast<size_t>(kPcPackets));
}

}  // namespace
}  // namespace simprinter_tests
