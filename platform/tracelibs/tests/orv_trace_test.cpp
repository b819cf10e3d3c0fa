// The trace-file sink: a file per instance, whole lines, references, standard error.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConcurrentLines.h"
#include "TraceDirectory.h"
#include "tracelibs/OrvTrace.h"

namespace {

using OrvTrace = TraceDirectoryTest;

// Output follows the last live instance: creating beta diverts the lines, and releasing it brings
// them back to alpha.
TEST_F(OrvTrace, LinesLandInTheMostRecentInstancesFileInOrder) {
    COrvTrace trace;
    EXPECT_EQ(trace.CreateTraceInstance(L"alpha"), 1u);
    // 28 characters: 10 for the padded number, 2 for the semicolon and space, 16 for the text.
    EXPECT_EQ(trace.Output(L"%10.4f; %s", 1.5, L"ST: InitInstance"), 28);
    trace.Output(L"second %d", 2);
    EXPECT_EQ(trace.CreateTraceInstance(L"beta"), 1u);
    trace.Output(L"to beta");
    EXPECT_EQ(trace.ReleaseInstance(L"beta"), 0);
    // The two characters take two and three bytes in UTF-8, which the expected bytes below spell
    // out.
    trace.Output(L"%s back in alpha", L"\u00fc\u4e16");
    EXPECT_EQ(trace.ReleaseInstance(L"alpha"), 0);

    EXPECT_EQ(Lines("alpha.trace"),
              (std::vector<std::string>{"    1.5000; ST: InitInstance", "second 2", "\xc3\xbc\xe4\xb8\x96 back in alpha"}));
    EXPECT_EQ(Contents("beta.trace"), "to beta\n");
    EXPECT_EQ(trace.GetErrorStatus(), static_cast<DWORD>(ERROR_SUCCESS));
}

TEST_F(OrvTrace, ReferencesAreCountedAndTheLastReleaseClosesTheFile) {
    {
        COrvTrace trace;
        EXPECT_EQ(trace.CreateTraceInstance(L"LLBIN_TRACE"), 1u);
        // Creating the same name again raises the count and keeps the file open, so it takes two
        // releases to close it.
        EXPECT_EQ(trace.CreateTraceInstance(L"LLBIN_TRACE"), 2u);
        trace.Output(L"one");
        EXPECT_EQ(trace.ReleaseInstance(L"LLBIN_TRACE"), 1);
        EXPECT_TRUE(IsOpen("LLBIN_TRACE.trace"));
        trace.Output(L"two");
        EXPECT_EQ(trace.ReleaseInstance(L"LLBIN_TRACE"), 0);
        EXPECT_FALSE(IsOpen("LLBIN_TRACE.trace"));
        EXPECT_EQ(trace.ReleaseInstance(L"LLBIN_TRACE"), -1);
        // With no live instance left, Output reports -1 and the text reaches no file, as the final
        // contents confirm.
        EXPECT_EQ(trace.Output(L"nowhere"), -1);
    }
    {
        // A later instance of the same name appends; the destructor closes what is left open.
        COrvTrace trace;
        trace.CreateTraceInstance(L"LLBIN_TRACE");
        trace.Output(L"three");
        EXPECT_TRUE(IsOpen("LLBIN_TRACE.trace"));
    }
    EXPECT_FALSE(IsOpen("LLBIN_TRACE.trace"));
    EXPECT_EQ(Contents("LLBIN_TRACE.trace"), "one\ntwo\nthree\n");
}

TEST_F(OrvTrace, ALongLineIsCutAndStillWrittenWhole) {
    COrvTrace trace;
    trace.CreateTraceInstance(L"long");
    // 3000 characters exceed the sink's line buffer of 2080 + 64. One place goes to the
    // terminator, hence the lower bound of 2143 below. Each character takes two bytes in UTF-8, so
    // a cut counted in bytes would show as a shorter line.
    const std::wstring text(3000, L'\u00e9');
    const int written = trace.Output(L"%s", text.c_str());
    // Shows that the cut line still got its newline; otherwise this text would be joined to it.
    trace.Output(L"next");
    trace.ReleaseInstance(L"long");

    const std::vector<std::string> lines = Lines("long.trace");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_GE(written, 2080 + 64 - 1);
    std::string expected;
    for (int i = 0; i < written; ++i) expected += "\xc3\xa9";
    EXPECT_EQ(lines[0], expected);
    EXPECT_EQ(lines[1], "next");
}

TEST_F(OrvTrace, AFileThatCannotBeOpenedIsReportedButHarmless) {
    // The sink creates files but not directories, so opening below this path fails.
    win32_testing::SetEnvironment("LL_TRACE_DIR", PathOf("missing").c_str());
    COrvTrace trace;
    EXPECT_EQ(trace.CreateTraceInstance(L"lost"), 1u);
    EXPECT_EQ(trace.GetErrorStatus(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(trace.Output(L"line %d", 1), 6);
    EXPECT_EQ(trace.ReleaseInstance(L"lost"), 0);
}

// Without the replacement of the slash, the file would land in the parent of the test's directory.
TEST_F(OrvTrace, ASlashInTheNameStaysInTheDirectory) {
    COrvTrace trace;
    trace.CreateTraceInstance(L"../escape");
    trace.Output(L"kept");
    trace.ReleaseInstance(L"../escape");
    EXPECT_EQ(Contents(".._escape.trace"), "kept\n");
}

TEST_F(OrvTrace, DashSendsLinesToStandardError) {
    const std::string captured = PathOf("stderr.txt");
    win32_testing::SetEnvironment("LL_TRACE_DIR", "-");
    {
        // Declared before the trace, so it is destroyed after it, and standard error is restored
        // before the capture file is read.
        CapturedStandardError redirect(captured);
        COrvTrace trace;
        trace.CreateTraceInstance(L"LLBIN_TRACE");
        trace.Output(L"to standard error %d", 1);
        trace.ReleaseInstance(L"LLBIN_TRACE");
        trace.CreateTraceInstance(L"LLBIN_TRACE");  // standard error was not closed by the release
        trace.Output(L"again");
        trace.ReleaseInstance(L"LLBIN_TRACE");
    }
    EXPECT_EQ(Contents("stderr.txt"), "to standard error 1\nagain\n");
    EXPECT_FALSE(Exists("LLBIN_TRACE.trace"));
}

TEST_F(OrvTrace, ConcurrentLinesStayWhole) {
    COrvTrace trace;
    trace.CreateTraceInstance(L"LLBIN_TRACE");
    // A constant number gives every line the same 12-character prefix, which the check strips
    // before comparing the text. The threads share one instance, so their lines mix in one file,
    // but each thread's own lines must keep their order.
    WriteFromTwoThreads([&](int, const std::wstring& text) { trace.Output(L"%10.4f; %s", 0.25, text.c_str()); });
    trace.ReleaseInstance(L"LLBIN_TRACE");
    ExpectWholeLinesInOrder(Lines("LLBIN_TRACE.trace"), "    0.2500; ");
}

}  // namespace
