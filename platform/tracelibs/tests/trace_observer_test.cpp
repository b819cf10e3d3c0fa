// The tests' observer sees every sink call and can make CQTrace::Init fail.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TraceDirectory.h"
#include "tracelibs/OrvTrace.h"
#include "tracelibs/QTrace.h"
#include "tracelibs/TraceLibsTesting.h"

namespace {

// Puts the calls of both sinks into one list, so a test can check their order across the sinks as
// well as their arguments.
class Recorder : public tracelibs_testing::ITraceObserver {
public:
    void OnCreateInstance(const std::wstring& name) override { calls.push_back(L"create " + name); }
    void OnOutput(const std::wstring& line) override { calls.push_back(L"output " + line); }
    void OnReleaseInstance(const std::wstring& name) override { calls.push_back(L"release " + name); }
    bool OnQuickInit(const std::wstring& name, DWORD options) override {
        // Recorded before the answer is given, so a refused Init appears in the list too.
        calls.push_back(L"init " + name + L" " + std::to_wstring(options));
        return allowInit;
    }
    void OnQuickMessage(DWORD level, const std::wstring& text) override {
        calls.push_back(L"message " + std::to_wstring(level) + L" " + text);
    }

    std::vector<std::wstring> calls;
    bool allowInit = true;
};

class TraceObserver : public TraceDirectoryTest {
protected:
    void SetUp() override {
        // The base goes first so that LL_TRACE_DIR names the fresh directory before a sink is
        // used.
        TraceDirectoryTest::SetUp();
        tracelibs_testing::SetObserver(&m_recorder);
    }
    void TearDown() override {
        // The sinks hold a plain pointer to m_recorder, which dies with the fixture, so it is
        // withdrawn here. Sinks local to a test body are already gone by then.
        tracelibs_testing::SetObserver(nullptr);
        TraceDirectoryTest::TearDown();
    }
    Recorder m_recorder;
};

TEST_F(TraceObserver, SeesEveryCallBesideTheFiles) {
    COrvTrace trace;
    trace.CreateTraceInstance(L"LLBIN_TRACE");
    trace.Output(L"%10.4f; %s", 2.0, L"ST: InitInstance");
    trace.ReleaseInstance(L"LLBIN_TRACE");
    // The observer is told before the sink looks for a live instance, so this line appears among
    // the calls but not in the file.
    trace.Output(L"no instance");
    CQTrace quick;
    quick.Init(L"QUICK", 0);
    quick.TraceMessage(1, L"RT: line");

    EXPECT_EQ(m_recorder.calls, (std::vector<std::wstring>{
                                    L"create LLBIN_TRACE",
                                    L"output     2.0000; ST: InitInstance",
                                    L"release LLBIN_TRACE",
                                    L"output no instance",
                                    L"init QUICK 0",
                                    L"message 1 RT: line",
                                }));
    EXPECT_EQ(Contents("LLBIN_TRACE.trace"), "    2.0000; ST: InitInstance\n");
    EXPECT_EQ(Contents("QUICK.quick"), "RT: line\n");
}

TEST_F(TraceObserver, CanMakeQuickTraceInitFail) {
    // Init returns 0 as soon as the observer refuses, before opening anything, so QUICK.quick must
    // not exist. The later message is still observed, because the observer is called before the
    // sink checks for a file.
    m_recorder.allowInit = false;
    CQTrace quick;
    EXPECT_EQ(quick.Init(L"QUICK", 0), 0);
    quick.TraceMessage(1, L"dropped");
    EXPECT_FALSE(Exists("QUICK.quick"));
    EXPECT_EQ(m_recorder.calls, (std::vector<std::wstring>{L"init QUICK 0", L"message 1 dropped"}));
}

}  // namespace
