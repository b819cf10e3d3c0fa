// A trace file that cannot be opened or written: both sinks go on without it, and the first
// failure is there for a host to report.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "TraceDirectory.h"
#include "tracelibs/OrvTrace.h"
#include "tracelibs/QTrace.h"
#include "tracelibs/TraceFileFailure.h"
#include "tracelibs/TraceLibsTesting.h"

namespace {

// These tests make trace files impossible to open or write, then check what the sinks return and
// which failure text is kept. Cases supplies pairs of a sabotage step and the message it must
// produce, and the first test runs each pair against both sinks. The second test checks that a
// successful write records nothing and that a later failure does not replace an earlier one. The
// record outlives the sinks, so the fixture clears it around each test.
class TraceFailure : public TraceDirectoryTest {
protected:
    void SetUp() override {
        TraceDirectoryTest::SetUp();
        tracelibs_testing::ClearTraceFileFailure();
    }
    void TearDown() override {
        tracelibs_testing::ClearTraceFileFailure();
        TraceDirectoryTest::TearDown();
    }
};

struct Case {
    const char* what;
    // Prepares the trace directory; returns the directory for LL_TRACE_DIR, or "" to skip.
    std::string (*prepare)(const std::string& directory, const char* file);
    std::string failure;  // after "<directory>/<file>: "
};

std::vector<Case> Cases() {
    std::vector<Case> cases = {
        {"a missing folder", [](const std::string& d, const char*) { return d + "/missing"; },
         "cannot be opened: No such file or directory"},
    };
#if !defined(_WIN32)
    // The link opens normally but writing to /dev/full fails with ENOSPC, so this case reaches the
    // write path, not the open path.
    cases.push_back({"a full disk", [](const std::string& d, const char* file) {
                         EXPECT_EQ(symlink("/dev/full", (d + "/" + file).c_str()), 0);
                         return d;
                     },
                     "a write failed: No space left on device; trace lines are missing"});
    // Opening a FIFO for writing without a reader fails with ENXIO only when the open is
    // non-blocking; a blocking open would hang the test here.
    cases.push_back({"a FIFO nobody reads", [](const std::string& d, const char* file) {
                         EXPECT_EQ(mkfifo((d + "/" + file).c_str(), 0600), 0);
                         return d;
                     },
                     "cannot be opened: No such device or address"});
    // Mode 0500 lets the owner enter and list the folder but not create a file in it.
    cases.push_back({"a read-only folder", [](const std::string& d, const char*) {
                         if (geteuid() == 0) return std::string();  // root writes anywhere
                         EXPECT_EQ(mkdir((d + "/locked").c_str(), 0500), 0);
                         return d + "/locked";
                     },
                     "cannot be opened: Permission denied"});
#endif
    return cases;
}

TEST_F(TraceFailure, NoFileNoCrashAndTheReasonIsKept) {
    EXPECT_EQ(tracelibs::TraceFileFailure(), "");
    for (const char* file : {"LLBIN_TRACE.trace", "LLBIN_TRACE.quick"}) {
        const bool quick = std::string(file).find(".quick") != std::string::npos;
        for (const Case& c : Cases()) {
            SCOPED_TRACE(std::string(c.what) + ", " + file);
            // Each round starts from an empty directory: the link left by the full disk case has
            // the same name the FIFO needs, and mkfifo would fail on it.
            std::filesystem::remove_all(m_directory);
            std::filesystem::create_directory(m_directory);
            // The first failure stays until cleared, so without this the next case would be
            // compared with the previous case's text.
            tracelibs_testing::ClearTraceFileFailure();
            const std::string directory = c.prepare(m_directory, file);
            if (directory.empty()) continue;
            win32_testing::SetEnvironment("LL_TRACE_DIR", directory.c_str());
            if (quick) {
                CQTrace sink;
                // A file that will not open fails Init (tracing goes off); one that will not
                // take lines drops them.
                if (sink.Init(L"LLBIN_TRACE", 0) != 0) {
                    sink.TraceMessage(1, L"first");
                    sink.TraceMessage(1, L"second");
                }
            } else {
                COrvTrace sink;
                EXPECT_EQ(sink.CreateTraceInstance(L"LLBIN_TRACE"), 1u);
                EXPECT_EQ(sink.Output(L"line %d", 1), 6);
                EXPECT_EQ(sink.Output(L"line %d", 2), 6);
                EXPECT_NE(sink.GetErrorStatus(), static_cast<DWORD>(ERROR_SUCCESS));
                EXPECT_EQ(sink.ReleaseInstance(L"LLBIN_TRACE"), 0);
            }
            EXPECT_EQ(tracelibs::TraceFileFailure(), directory + "/" + file + ": " + c.failure);
        }
    }
}

TEST_F(TraceFailure, AFileWrittenIsNoFailureAndTheFirstFailureStays) {
    {
        COrvTrace sink;
        sink.CreateTraceInstance(L"fine");
        sink.Output(L"a line");
        sink.ReleaseInstance(L"fine");
    }
    EXPECT_EQ(tracelibs::TraceFileFailure(), "");
    win32_testing::SetEnvironment("LL_TRACE_DIR", PathOf("first").c_str());
    COrvTrace().CreateTraceInstance(L"one");
    win32_testing::SetEnvironment("LL_TRACE_DIR", PathOf("second").c_str());
    COrvTrace().CreateTraceInstance(L"two");
    // rfind with position 0 matches only at the start, so this checks the path ending in
    // first/one.trace and leaves the system's reason open.
    EXPECT_EQ(tracelibs::TraceFileFailure().rfind(PathOf("first") + "/one.trace: ", 0), 0u)
        << tracelibs::TraceFileFailure();
}

}  // namespace
