// The link over a pty paced like a UART, against the byte-stream printer: at 9600, 19200 and
// 115200 baud, messages of 1, 254, 255 and 1020 bytes each way, one way and both ways at once,
// each delivered once, with no resend and no failure record on a clean line. The send call
// returns once a packet has left the line, so the link's 50 ms wait for the ACK never runs
// while the packet is still on the wire.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "PtyPair.h"
#include "TestController.h"
#include "linkdriver/SerialLineDriver.h"
#include "linklayer/LinkStatistics.h"
#include "printer/StreamPrinter.h"

namespace {

using std::chrono::milliseconds;

const std::vector<size_t> kSizes = {1, 254, 255, 1020};

// A printer that answers nothing: only what a test has it send comes to the PC.
class SilentModel : public simprinter::IPrinterModel {
public:
    void OnMessage(const simprinter::PcMessage&, simprinter::IPrinterPort&) override {}
    bool Answers() const override { return false; }
};

// Message k of one direction: its type's low byte first, as the convention has it, then bytes
// that differ from message to message.
std::vector<BYTE> Content(WORD type, size_t size, unsigned salt) {
    std::vector<BYTE> data(size);
    data[0] = BYTE(type & 0xFF);
    for (size_t i = 1; i < size; ++i) data[i] = BYTE(i * 7 + salt * 31);
    return data;
}

WORD ToPrinterType(size_t k) { return WORD(0x5C01 + k); }
WORD ToPcType(size_t k) { return WORD(0x6D01 + k); }

class PacedLineTest : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override {
        linkdriver::RegisterSerialLineDriver();
        ASSERT_TRUE(m_pty.valid());
        simprinter::StreamPrinterOptions options;
        options.baud = GetParam();
        options.model = std::make_shared<SilentModel>();
        m_printer = std::make_unique<simprinter::StreamPrinter>(m_pty.ReleaseMaster(), options);
        ASSERT_NE(m_controller.Start(), nullptr);
        const std::string path = m_pty.SlavePath() + "@" + std::to_string(GetParam());
        m_controller.PostInit(std::wstring(path.begin(), path.end()));
        // The link is up (its receive thread reads) once a power query behind the init comes
        // back; the printer's first packet would otherwise wait for a reader.
        m_controller.PostWord(LL_MSG_POWER, LL_POWER_QUERY);
        Received report;
        ASSERT_TRUE(m_controller.TakeType(LL_MSG_POWER, report));
        ASSERT_TRUE(m_controller.skipped.empty());
    }
    void TearDown() override {
        if (m_controller.thread != nullptr) {
            const LinkStatistics statistics = Statistics();
            EXPECT_EQ(statistics.resends, 0u);
            EXPECT_EQ(statistics.ackTimeouts, 0u);
            EXPECT_EQ(statistics.sendFailures, 0u);
            EXPECT_EQ(statistics.messagesAbandoned, 0u);
            EXPECT_EQ(statistics.repeatsDropped, 0u);
        }
        const simprinter::StreamPrinterCounters counters = m_printer->State().counters;
        EXPECT_EQ(counters.resends, 0u);
        EXPECT_EQ(counters.messagesGivenUp, 0u);
        EXPECT_EQ(counters.repeatedPackets, 0u);
        m_controller.Stop();
        m_printer->Stop();
    }

    LinkStatistics Statistics() {
        LinkStatistics statistics{};
        EXPECT_TRUE(GetLinkStatistics(m_controller.thread, &statistics, sizeof(statistics)));
        return statistics;
    }

    // Long enough for every size at the line's rate, several times over.
    milliseconds Patience() const {
        const unsigned bytes = 2 * (1 + 254 + 255 + 1020 + 16 * 8);
        return milliseconds(5000 + 20ull * bytes * 1000 / GetParam());
    }

    void PostToPrinter() {
        for (size_t k = 0; k < kSizes.size(); ++k) {
            m_controller.Post(ToPrinterType(k), Content(ToPrinterType(k), kSizes[k], unsigned(k)));
        }
    }
    void SendToPc() {
        for (size_t k = 0; k < kSizes.size(); ++k) {
            m_printer->SendMessage(ToPcType(k), Content(ToPcType(k), kSizes[k], unsigned(k) + 100));
        }
    }

    // The printer took exactly the messages posted, each once and whole.
    void ExpectPrinterTookAll() {
        const std::vector<simprinter::PcMessage> taken = m_printer->WaitForMessages(kSizes.size(), Patience());
        ASSERT_EQ(taken.size(), kSizes.size());
        for (size_t k = 0; k < kSizes.size(); ++k) {
            EXPECT_EQ(taken[k].type, ToPrinterType(k)) << "message " << k;
            EXPECT_EQ(taken[k].data, Content(ToPrinterType(k), kSizes[k], unsigned(k))) << "message " << k;
        }
    }

    // The controller got exactly the printer's messages, each once and whole, and no record
    // of any other kind.
    void ExpectControllerGotAll() {
        for (size_t k = 0; k < kSizes.size(); ++k) {
            Received record;
            ASSERT_TRUE(m_controller.Take(record, DWORD(Patience().count()))) << "message " << k;
            EXPECT_EQ(record.type, ToPcType(k)) << "message " << k;
            EXPECT_EQ(record.data, Content(ToPcType(k), kSizes[k], unsigned(k) + 100)) << "message " << k;
        }
        EXPECT_TRUE(m_controller.QuietFor(200));
    }

    // Every message posted has been acknowledged (counted before the queue is looked at).
    void ExpectAllSent() {
        const auto deadline = std::chrono::steady_clock::now() + Patience();
        while (Statistics().messagesSent < kSizes.size() && std::chrono::steady_clock::now() < deadline) {
            Received record;
            if (m_controller.Take(record, 20)) m_unexpected.push_back(record);
        }
        EXPECT_EQ(Statistics().messagesSent, kSizes.size());
        EXPECT_TRUE(m_unexpected.empty()) << "a record of type " << m_unexpected.front().type;
    }

    device_tests::PtyPair m_pty;
    std::unique_ptr<simprinter::StreamPrinter> m_printer;
    TestController m_controller;
    std::vector<Received> m_unexpected;
};

TEST_P(PacedLineTest, ThePcsMessagesReachThePrinterOnceWithoutAResend) {
    PostToPrinter();
    ExpectPrinterTookAll();
    ExpectAllSent();
}

TEST_P(PacedLineTest, ThePrintersMessagesReachTheControllerOnceWithoutAResend) {
    SendToPc();
    ExpectControllerGotAll();
    EXPECT_TRUE(m_printer->WaitUntilIdle(Patience()));
}

TEST_P(PacedLineTest, BothWaysAtOnceEveryMessageArrivesOnceWithoutAResend) {
    SendToPc();
    PostToPrinter();
    ExpectPrinterTookAll();
    ExpectControllerGotAll();
    EXPECT_TRUE(m_printer->WaitUntilIdle(Patience()));
    EXPECT_EQ(Statistics().messagesSent, kSizes.size());
}

INSTANTIATE_TEST_SUITE_P(Rates, PacedLineTest, ::testing::Values(9600u, 19200u, 115200u),
                         [](const ::testing::TestParamInfo<unsigned>& c) {
                             return "At" + std::to_string(c.param);
                         });

}  // namespace
