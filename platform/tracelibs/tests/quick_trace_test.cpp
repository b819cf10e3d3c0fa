// The QuickTrace sink: lines as they are, Init's failures, whole lines.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ConcurrentLines.h"
#include "TraceDirectory.h"
#include "tracelibs/QTrace.h"

namespace {

using QuickTrace = TraceDirectoryTest;

TEST_F(QuickTrace, LinesAreWrittenAsTheyAre) {
    CQTrace* quick = new CQTrace;
    // The file is created by Init, so a message sent earlier leaves no trace on disk.
    quick->TraceMessage(1, L"before Init: dropped");
    EXPECT_FALSE(Exists("LLBIN_TRACE.quick"));
    EXPECT_NE(quick->Init(L"LLBIN_TRACE", 0), 0);
    quick->TraceMessage(1, L"ST: InitInstance");
    // The text is not used as a format, so %s must come out literally.
    quick->TraceMessage(1, L"RT: \u00fc\u4e16 %s stays");
    // A null text is written as an empty line, which accounts for the second newline at the end of
    // the expected contents.
    quick->TraceMessage(1, nullptr);
    EXPECT_TRUE(IsOpen("LLBIN_TRACE.quick"));
    delete quick;  // the channel deletes it through the virtual destructor
    EXPECT_FALSE(IsOpen("LLBIN_TRACE.quick"));
    EXPECT_EQ(Contents("LLBIN_TRACE.quick"), "ST: InitInstance\nRT: \xc3\xbc\xe4\xb8\x96 %s stays\n\n");
}

TEST_F(QuickTrace, InitFails) {
    CQTrace reserved;
    // Nonzero options are refused before the file is opened, hence no file afterwards.
    EXPECT_EQ(reserved.Init(L"reserved", 1), 0);
    reserved.TraceMessage(1, L"dropped");
    EXPECT_FALSE(Exists("reserved.quick"));

    // Here the arguments are valid and the failure comes from opening a file in a directory that
    // does not exist.
    win32_testing::SetEnvironment("LL_TRACE_DIR", PathOf("missing").c_str());
    CQTrace unopenable;
    EXPECT_EQ(unopenable.Init(L"LLBIN_TRACE", 0), 0);
    unopenable.TraceMessage(1, L"dropped");
}

TEST_F(QuickTrace, DashSendsLinesToStandardError) {
    const std::string captured = PathOf("stderr.txt");
    win32_testing::SetEnvironment("LL_TRACE_DIR", "-");
    {
        CapturedStandardError redirect(captured);
        auto quick = std::make_unique<CQTrace>();
        EXPECT_NE(quick->Init(L"LLBIN_TRACE", 0), 0);
        quick->TraceMessage(1, L"quick line");
        // Destroys the sink while the redirection still holds. The line printed next reaches the
        // capture file only if the sink left descriptor 2 open.
        quick.reset();
        fprintf(stderr, "still open\n");
    }
    EXPECT_EQ(Contents("stderr.txt"), "quick line\nstill open\n");
}

TEST_F(QuickTrace, ConcurrentLinesStayWhole) {
    CQTrace quick;
    ASSERT_NE(quick.Init(L"LLBIN_TRACE", 0), 0);
    WriteFromTwoThreads([&](int, const std::wstring& text) { quick.TraceMessage(1, text.c_str()); });
    // The sink is still open here, but its lines can be read because each was handed to the system
    // during its own call. The prefix is empty since this sink adds nothing in front.
    ExpectWholeLinesInOrder(Lines("LLBIN_TRACE.quick"), "");
}

}  // namespace
