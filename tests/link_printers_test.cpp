// Two links in one process, each on an embedded printer of its own: what one link sends reaches
// its printer only, and what a printer sends reaches its link only.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "TestController.h"
#include "TraceCapture.h"
#include "printer/SimulatedPrinter.h"

namespace {

using simprinter::SimulatedPrinter;

TEST(TwoPrinters, TwoLinksOnTwoEmbeddedPrintersKeepTheirTrafficApart) {
    // Neither printer is given a path: the first takes \\.\SimPrinter0, the second the next.
    SimulatedPrinter first;
    SimulatedPrinter second;
    EXPECT_EQ(first.Path(), L"\\\\.\\SimPrinter0");
    EXPECT_EQ(second.Path(), L"\\\\.\\SimPrinter1");
    SimulatedPrinter* printers[2] = {&first, &second};
    TestController controllers[2];
    const WORD types[2] = {0x3A01, 0x3A02};
    std::vector<BYTE> data[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_NE(controllers[i].Start(), nullptr);
        controllers[i].PostInit(printers[i]->Path());
        data[i].assign(300, static_cast<BYTE>(0x10 + i));
        data[i][0] = static_cast<BYTE>(types[i] & 0xFF);
    }
    // Both links talk at once; each printer echoes what it gets.
    for (int i = 0; i < 2; ++i) controllers[i].Post(types[i], data[i]);
    for (int i = 0; i < 2; ++i) {
        Received echo;
        ASSERT_TRUE(controllers[i].TakeType(types[i], echo)) << i;
        EXPECT_EQ(echo.data, data[i]);
        // A printer's own message too reaches its own link alone.
        printers[i]->SendMessage(0x0100 | types[i], {static_cast<BYTE>(types[i]), static_cast<BYTE>(i)});
        ASSERT_TRUE(controllers[i].TakeType(0x0100 | types[i], echo)) << i;
        EXPECT_EQ(echo.data, (std::vector<BYTE>{static_cast<BYTE>(types[i]), static_cast<BYTE>(i)}));
    }
    for (int i = 0; i < 2; ++i) {
        const simprinter::PrinterState state = printers[i]->State();
        ASSERT_EQ(state.messagesFromPc.size(), 1u) << i;
        EXPECT_EQ(state.messagesFromPc[0].type, types[i]);
        EXPECT_EQ(state.messagesFromPc[0].data, data[i]);
        EXPECT_EQ(state.counters.openHandles, 1u);  // the link's, its second handle a duplicate
        for (const Received& other : controllers[i].skipped) {
            EXPECT_NE(other.type & 0xFF, static_cast<DWORD>(types[1 - i] & 0xFF)) << i;
        }
    }
    for (TestController& controller : controllers) EXPECT_TRUE(controller.Stop());
}

// A second link on a printer another link holds does not start ("in use"), and the first link
// goes on as before.
TEST(TwoPrinters, ASecondLinkOnTheSamePrinterIsRefusedAndTheFirstGoesOn) {
    TraceCapture trace;
    SimulatedPrinter printer;
    TestController first, second;
    ASSERT_NE(first.Start(), nullptr);
    first.PostInit(printer.Path());
    const std::vector<BYTE> hello = {0x01, 'h', 'i'};
    first.Post(0x3A01, hello);
    Received echo;
    ASSERT_TRUE(first.TakeType(0x3A01, echo));

    ASSERT_NE(second.Start(), nullptr);
    second.PostInit(printer.Path());
    ASSERT_TRUE(trace.WaitFor(L"ST: Inizialisation Failed"));
    EXPECT_TRUE(trace.Contains(L"DR: Open \\\\.\\SimPrinter0 Error=32"));
    second.Post(0x3A02, {0x02});
    Received refused;
    ASSERT_TRUE(second.TakeType(LL_MSG_COMM_FAIL, refused));

    first.Post(0x3A03, {0x03, 0x33});
    ASSERT_TRUE(first.TakeType(0x3A03, echo));
    EXPECT_EQ(echo.data, (std::vector<BYTE>{0x03, 0x33}));
    const simprinter::PrinterState state = printer.State();
    ASSERT_EQ(state.messagesFromPc.size(), 2u);
    EXPECT_EQ(state.messagesFromPc[0].type, 0x3A01);
    EXPECT_EQ(state.messagesFromPc[1].type, 0x3A03);
    EXPECT_EQ(state.counters.openHandles, 1u);
    EXPECT_TRUE(second.Stop());
    EXPECT_TRUE(first.Stop());
    // The link's open went with it: the printer opens again.
    EXPECT_EQ(printer.State().counters.openHandles, 0u);
}

}  // namespace
