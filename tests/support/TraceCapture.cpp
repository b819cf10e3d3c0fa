#include "TraceCapture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "win32/Win32Testing.h"

namespace {
int g_serial = 0;
}

TraceCapture::TraceCapture(const std::string& settings) {
    // Process id and serial together keep apart the directories of parallel test processes and of
    // several captures in one process.
    directory = (std::filesystem::temp_directory_path() /
                 ("ll-trace-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++g_serial)))
                    .string();
    std::filesystem::create_directories(directory);
    const std::string file = directory + "/settings.reg";
    // Binary: in text mode Windows would write the file's "\r\n" as "\r\r\n".
    std::ofstream(file, std::ios::binary) << settings;
#if defined(_WIN32)
    // The link layer reads the registry itself there: the test program's own HKEY_LOCAL_MACHINE
    // (OwnMachineKey.cpp), never the machine's.
    win32_testing::ImportSettings(settings, L"Software\\Quorvel");
#endif
    win32_testing::SetEnvironment("LINKLAYER_SETTINGS", file.c_str());
    win32_testing::SetEnvironment("LL_TRACE_DIR", directory.c_str());
    tracelibs_testing::SetObserver(this);
}

TraceCapture::~TraceCapture() {
    // Unregistered first, before the directory and the members go away.
    tracelibs_testing::SetObserver(nullptr);
    // With an error code, a directory that cannot be removed does not make the destructor throw.
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
}

// Values in extra need their own key line first; otherwise they fall under LLBIN_TRACE, the last
// key written here.
std::string TraceCapture::TracingOn(const std::string& extra) {
    return "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\TRACE_INSTANCES]\r\n"
           "\"UseTraceFile\"=\"1\"\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\TRACE_INSTANCES\\LLBIN_TRACE]\r\n"
           "\"UseTraceFile\"=\"1\"\r\n\r\n" +
           extra;
}

std::string TraceCapture::TracingOff() { return "Windows Registry Editor Version 5.00\r\n\r\n"; }

void TraceCapture::OnLine(std::function<void(const std::wstring&)> hook) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Replaces the pointer, not the function it points to, so a hook still running on another
    // thread stays alive through Keep's copy. An empty function switches the hook off.
    m_hook = std::make_shared<std::function<void(const std::wstring&)>>(std::move(hook));
}

void TraceCapture::Keep(const std::wstring& line) {
    std::shared_ptr<std::function<void(const std::wstring&)>> hook;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        hook = m_hook;
    }
    // Called without the lock: a hook may block its thread, or trace itself.
    if (hook && *hook) (*hook)(line);
    // The line is added only after the hook returns: while a hook blocks, WaitFor and Find do not
    // see it.
    std::lock_guard<std::mutex> guard(m_lock);
    m_lines.push_back(line);
    m_changed.notify_all();
}

void TraceCapture::OnCreateInstance(const std::wstring& name) {
    std::lock_guard<std::mutex> guard(m_lock);
    ++creates;
    lastCreatedName = name;
}

void TraceCapture::OnOutput(const std::wstring& line) {
    // "%10.4f; text": the text starts after the first "; ".
    const size_t cut = line.find(L"; ");
    // "    1.2345; a; b" is kept as "a; b"; a line without the separator is kept whole.
    Keep(cut == std::wstring::npos ? line : line.substr(cut + 2));
}

void TraceCapture::OnReleaseInstance(const std::wstring& /*name*/) {
    std::lock_guard<std::mutex> guard(m_lock);
    ++releases;
}

bool TraceCapture::OnQuickInit(const std::wstring& name, DWORD /*options*/) {
    std::lock_guard<std::mutex> guard(m_lock);
    ++quickInits;
    lastCreatedName = name;
    return !failQuickInit;
}

void TraceCapture::OnQuickMessage(DWORD /*level*/, const std::wstring& text) {
    {
        // This scope ends before Keep, which takes the same non-recursive mutex.
        std::lock_guard<std::mutex> guard(m_lock);
        ++quickMessages;
    }
    Keep(text);
}

std::vector<std::wstring> TraceCapture::Lines() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lines;
}

int TraceCapture::Find(const std::wstring& text, int from) const {
    std::lock_guard<std::mutex> guard(m_lock);
    for (size_t i = from < 0 ? 0 : size_t(from); i < m_lines.size(); ++i) {
        if (m_lines[i].find(text) != std::wstring::npos) return int(i);
    }
    return -1;
}

bool TraceCapture::Contains(const std::wstring& text) const { return Find(text) >= 0; }

bool TraceCapture::WaitFor(const std::wstring& text, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> guard(m_lock);
    // The predicate is tested before any waiting, so a line kept earlier counts too; the mutex is
    // released during the wait.
    return m_changed.wait_for(guard, limit, [&] {
        for (const std::wstring& line : m_lines) {
            if (line.find(text) != std::wstring::npos) return true;
        }
        return false;
    });
}

bool TraceCapture::InOrder(const std::vector<std::wstring>& texts) const {
    int at = -1;
    for (const std::wstring& text : texts) {
        // Starting one past the last match makes equal texts need separate lines: {A, A} needs two
        // lines containing A.
        at = Find(text, at + 1);
        if (at < 0) return false;
    }
    return true;
}

void TraceCapture::Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_lines.clear();
}
