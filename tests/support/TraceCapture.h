#pragma once
// Test fixture support: a settings file that switches the link layer's tracing on (or off),
// and an observer that keeps every line that reaches the trace sinks, without its time stamp.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tracelibs/TraceLibsTesting.h"

class TraceCapture : public tracelibs_testing::ITraceObserver {
public:
    // settings: the .reg text written to a temporary settings file (see TracingOn()).
    TraceCapture() : TraceCapture(TracingOn("")) {}
    explicit TraceCapture(const std::string& settings);
    ~TraceCapture() override;

    // A settings file with both "UseTraceFile" switches on, plus extra lines.
    static std::string TracingOn(const std::string& extra = "");
    static std::string TracingOff();

    std::vector<std::wstring> Lines() const;
    bool Contains(const std::wstring& text) const;
    // Index of the first line at or after `from` that contains text, or -1.
    int Find(const std::wstring& text, int from = 0) const;
    // Waits until a line containing text has been traced (at most `limit`).
    bool WaitFor(const std::wstring& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // True when the given texts appear in this order (each in a later line than the previous).
    bool InOrder(const std::vector<std::wstring>& texts) const;
    void Clear();

    // Called on the tracing thread for every line, before it is kept.
    void OnLine(std::function<void(const std::wstring&)> hook);

    int creates = 0;
    int releases = 0;
    int quickInits = 0;
    int quickMessages = 0;
    bool failQuickInit = false;
    std::wstring lastCreatedName;

    void OnCreateInstance(const std::wstring& name) override;
    void OnOutput(const std::wstring& line) override;
    void OnReleaseInstance(const std::wstring& name) override;
    bool OnQuickInit(const std::wstring& name, DWORD options) override;
    void OnQuickMessage(DWORD level, const std::wstring& text) override;

    std::string directory;

private:
    void Keep(const std::wstring& line);

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<std::wstring> m_lines;
    std::shared_ptr<std::function<void(const std::wstring&)>> m_hook;
};
