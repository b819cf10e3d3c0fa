#pragma once
// The end-to-end fixture: a simulated printer on a path of its own, the trace capture and a
// test controller; at the end of each test every record taken from the pool is back.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "Gate.h"
#include "TestController.h"
#include "TraceCapture.h"
#include "printer/SimulatedPrinter.h"
#include "linklayer/PacketFormat.h"

namespace {

using simprinter::Fault;
using simprinter::SimulatedPrinter;
using simprinter::SimulatedPrinterOptions;

const wchar_t kPath[] = L"\\\\.\\SimPrinterLinkTest";

// A printer that answers nothing, so that only what a test sends comes back.
class SilentModel : public simprinter::IPrinterModel {
public:
    void OnMessage(const simprinter::PcMessage&, simprinter::IPrinterPort&) override {}
};

// The controller's reply-hint handler: answers a reply hint with a print message.
class ReplyHandler final : public IEnableVHHandler {
public:
    CMessageSL* CreatePrintMsg(CMessageSL* received) override {
        ++calls;
        if (throws) throw 42;
        if (returnsNull) return nullptr;
        CMessageSL* reply = CMessageSL::Create(0, 0, 0x5501);
        reply->m_data[0] = 0x01;
        reply->m_data[1] = BYTE(received->m_dataLength);
        reply->m_dataLength = 2;
        return reply;
    }
    bool AnsweredVHInDriver() override { return answeredInDriver; }

    std::atomic<int> calls{0};
    bool answeredInDriver = false;
    bool throws = false;
    bool returnsNull = false;
};


std::vector<BYTE> Pattern(WORD type, size_t n) {
    std::vector<BYTE> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = BYTE(i * 7 + 3);
    if (n > 0) data[0] = BYTE(type & 0xFF);  // by convention the low type byte
    return data;
}

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        SimulatedPrinterOptions options;
        options.path = kPath;
        options.model = std::make_shared<SilentModel>();
        printer = std::make_unique<SimulatedPrinter>(options);
    }

    void TearDown() override {
        if (controller.thread != nullptr) {
            EXPECT_TRUE(controller.Stop());
        }
        Received left;
        while (controller.Take(left, 0)) {
        }
        // Everything taken from the pool has come back.
        EXPECT_EQ(controller.RecordsOutstanding(), 0);
        printer->Stop();
    }

    // Starts the link and waits until the receive thread reads.
    void StartLink(IEnableVHHandler* handler = nullptr) {
        ASSERT_NE(controller.Start(), nullptr);
        controller.PostInit(kPath, handler, 7);
        ASSERT_TRUE(trace.WaitFor(L"Receive::Receive created"));
        ASSERT_TRUE(trace.WaitFor(L">>Driver_AL::ReceivePacket:"));
    }

    // Waits until the printer holds count messages from the PC.
    std::vector<simprinter::PcMessage> PrinterMessages(size_t count) {
        for (int i = 0; i < 2000; ++i) {
            auto messages = printer->State().messagesFromPc;
            if (messages.size() >= count) return messages;
            Sleep(5);  // polls a condition; nothing is ordered by the pause
        }
        return printer->State().messagesFromPc;
    }

    TraceCapture trace;
    TestController controller;
    std::unique_ptr<SimulatedPrinter> printer;
};


}  // namespace
