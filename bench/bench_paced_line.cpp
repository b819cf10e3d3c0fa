// The whole link over a pty paced like a UART (the byte-stream printer at the far end paces
// both directions), against the line's limit: the wire time of the bytes that must cross, the
// packets and the ACKs at the rate with no gap between them. The baseline is a timer that
// waits exactly that long, so the figure is how many times the wire time a message takes.
//   - a 1020-byte message one way (its five packets, each acknowledged), at 9600 and 115200;
//   - a 1020-byte message each way at once, each direction against its own wire time (its
//     packets and the ACKs of the other direction's packets share it).
// Run in rounds (common/Rounds.h): the figures are medians of per-round ratios.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "common/Rounds.h"
#include "linkdriver/SerialLineDriver.h"
#include "linklayer/LLThread_AL.h"
#include "linklayer/LinkMessages.h"
#include "linklayer/PriorityQueue.h"
#include "printer/StreamPrinter.h"
#include "win32/Win32.h"

namespace {

using Clock = std::chrono::steady_clock;

const size_t kMessageSize = 1020;
// 1020 data bytes: four packets of 254 and one of 4, each with its type byte and four bytes
// of framing; one ACK each.
const unsigned kPacketBytes = 4 * (254 + 4) + (4 + 4);
const unsigned kAcks = 5;
const unsigned kBitsPerByte = 10;  // 8N1

Clock::duration WireTime(unsigned bytes, unsigned baud) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(double(bytes) * kBitsPerByte / baud));
}

class SilentModel final : public simprinter::IPrinterModel {
public:
    void OnMessage(const simprinter::PcMessage&, simprinter::IPrinterPort&) override {}
    bool Answers() const override { return false; }
};

// The link on a paced pty: the byte-stream printer on the master, the link layer on the slave.
class PacedLink {
public:
    explicit PacedLink(unsigned baud) {
        linkdriver::RegisterSerialLineDriver();
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) return;
        const std::string slavePath = ptsname(m_master);
        // Held open so that the master never reads the end of the stream between opens.
        m_slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios mode{};
        tcgetattr(m_slave, &mode);
        cfmakeraw(&mode);
        tcsetattr(m_slave, TCSANOW, &mode);
        simprinter::StreamPrinterOptions options;
        options.baud = baud;
        options.model = std::make_shared<SilentModel>();
        m_printer = std::make_unique<simprinter::StreamPrinter>(dup(m_master), options);
        m_link = CreateLinkLayerThread();
        if (m_link == nullptr) return;
        m_link->m_pControllerQueue = &m_queue;
        const std::string path = slavePath + "@" + std::to_string(baud);
        CMessageSL* init = CMessageSL::Create(0, 0, LL_MSG_INIT);
        FillInitRecord(*init, 0, std::wstring(path.begin(), path.end()).c_str(), nullptr);
        m_link->m_Queue.Post(WM_LL_MESSAGE, init, 1);
        m_ready = Query();
    }
    ~PacedLink() {
        if (m_link != nullptr) m_link->Finalize(nullptr);
        while (QueueItem* item = m_queue.Take(0)) {
            if (item->m_id == WM_CONTROLLER_MESSAGE) CMessageSL::Destroy(item->m_pMessage);
            delete item;
        }
        m_printer.reset();
        if (m_slave >= 0) close(m_slave);
        if (m_master >= 0) close(m_master);
    }
    bool Ready() const { return m_ready; }

    void Post(WORD type, size_t size) {
        CMessageSL* record = CMessageSL::Create(0, 0, type);
        for (size_t i = 0; i < size; ++i) record->m_data[i] = BYTE(i);
        record->m_data[0] = BYTE(type & 0xFF);
        record->m_dataLength = DWORD(size);
        m_link->m_Queue.Post(WM_LL_MESSAGE, record, 1);
    }
    void PrinterSends(WORD type, size_t size) {
        std::vector<BYTE> data(size);
        for (size_t i = 0; i < size; ++i) data[i] = BYTE(i * 3);
        data[0] = BYTE(type & 0xFF);
        m_printer->SendMessage(type, data);
    }
    // A power query behind what was posted: its report comes once those have gone out. The
    // printer's messages that come first are counted in *messages.
    bool Query(unsigned* messages = nullptr) {
        CMessageSL* query = CMessageSL::Create(0, 0, LL_MSG_POWER);
        SetDataWord0(*query, LL_POWER_QUERY);
        query->m_dataLength = 4;
        m_link->m_Queue.Post(WM_LL_MESSAGE, query, 1);
        return Await(LL_MSG_POWER, messages);
    }
    // Takes records until one of type comes; counts the printer's messages on the way.
    bool Await(DWORD type, unsigned* messages) {
        for (;;) {
            QueueItem* item = m_queue.Take(10000);
            if (item == nullptr) return false;
            const DWORD got = item->m_pMessage->m_type;
            CMessageSL::Destroy(item->m_pMessage);
            delete item;
            if (got == LL_MSG_COMM_FAIL) return false;
            if (messages != nullptr && got != LL_MSG_POWER) ++*messages;
            if (got == type) return true;
        }
    }

private:
    int m_master = -1;
    int m_slave = -1;
    std::unique_ptr<simprinter::StreamPrinter> m_printer;
    LLThread_AL* m_link = nullptr;
    CPriorityQueue m_queue{QUEUE_PRIORITIES};
    bool m_ready = false;
};

void OneWay(benchmark::State& state, unsigned baud) {
    PacedLink link(baud);
    if (!link.Ready()) {
        state.SkipWithError("the link did not start on the paced pty");
        return;
    }
    for (auto _ : state) {
        link.Post(0x3101, kMessageSize);
        if (!link.Query()) {
            state.SkipWithError("the message failed");
            break;
        }
    }
}

void BothWays(benchmark::State& state, unsigned baud) {
    PacedLink link(baud);
    if (!link.Ready()) {
        state.SkipWithError("the link did not start on the paced pty");
        return;
    }
    const WORD printerType = 0x6D01;
    for (auto _ : state) {
        link.PrinterSends(printerType, kMessageSize);
        link.Post(0x3101, kMessageSize);
        unsigned delivered = 0;
        bool ok = link.Query(&delivered);
        // The printer's message may come before or after the query's report.
        if (ok && delivered == 0) ok = link.Await(printerType, &delivered);
        if (!ok) {
            state.SkipWithError("a message failed");
            break;
        }
    }
}

// The line's limit: the wire time of the packets and their ACKs, waited out exactly.
void WireTimeOf(benchmark::State& state, unsigned baud) {
    const Clock::duration wire = WireTime(kPacketBytes + kAcks, baud);
    for (auto _ : state) std::this_thread::sleep_until(Clock::now() + wire);
}

void BM_WireTime1020At9600(benchmark::State& state) { WireTimeOf(state, 9600); }
void BM_WireTime1020At115200(benchmark::State& state) { WireTimeOf(state, 115200); }
void BM_Link1020OneWayAt9600(benchmark::State& state) { OneWay(state, 9600); }
void BM_Link1020OneWayAt115200(benchmark::State& state) { OneWay(state, 115200); }
void BM_Link1020BothWaysAt9600(benchmark::State& state) { BothWays(state, 9600); }
void BM_Link1020BothWaysAt115200(benchmark::State& state) { BothWays(state, 115200); }
BENCHMARK(BM_WireTime1020At9600)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Link1020OneWayAt9600)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Link1020BothWaysAt9600)->UseRealTime()->Iterations(2);
BENCHMARK(BM_WireTime1020At115200)->UseRealTime()->Iterations(20);
BENCHMARK(BM_Link1020OneWayAt115200)->UseRealTime()->Iterations(20);
BENCHMARK(BM_Link1020BothWaysAt115200)->UseRealTime()->Iterations(20);

const std::vector<rounds::Figure> kFigures = {
    rounds::Ratio("paced pty 9600: a 1020-byte message one way / its wire time", "BM_Link1020OneWayAt9600",
                  {"BM_WireTime1020At9600"})
        .AtMost(1.1),
    rounds::Ratio("paced pty 115200: a 1020-byte message one way / its wire time", "BM_Link1020OneWayAt115200",
                  {"BM_WireTime1020At115200"})
        .AtMost(1.1),
    rounds::Ratio("paced pty 9600: 1020 bytes each way at once / each direction's wire time",
                  "BM_Link1020BothWaysAt9600", {"BM_WireTime1020At9600"})
        .AtMost(1.3),
    rounds::Ratio("paced pty 115200: 1020 bytes each way at once / each direction's wire time",
                  "BM_Link1020BothWaysAt115200", {"BM_WireTime1020At115200"})
        .AtMost(1.3),
};

}  // namespace

int main(int argc, char** argv) { return rounds::Main(argc, argv, kFigures); }
