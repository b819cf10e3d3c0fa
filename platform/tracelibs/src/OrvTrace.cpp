// Trace-file sink: one file per trace instance; Output writes to the most recently created
// instance that is still live.

#include "tracelibs/OrvTrace.h"

#include <cstdarg>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "TraceFiles.h"
#include "win32/Crt.h"

namespace {
struct Instance {
    std::wstring name;
    DWORD references = 0;
    tracelibs::detail::TraceTarget target;
};
}  // namespace

struct COrvTrace::Impl {
    // Held while the instances change and across each line's write, so a line cannot go to a
    // file that is being closed and lines from different threads never interleave.
    std::mutex lock;
    // Most recently created last: Output writes to back().
    std::vector<Instance> instances;
};

// m_dwErrorStatus (the last failure's Win32 error) is written only with the lock held; the
// header's GetErrorStatus reads it without the lock, so it is meant for a quiet moment.
COrvTrace::COrvTrace() : m_pImpl(new Impl), m_dwErrorStatus(ERROR_SUCCESS) {}

COrvTrace::~COrvTrace() {
    for (Instance& instance : m_pImpl->instances) tracelibs::detail::CloseTraceTarget(instance.target);
    delete m_pImpl;
}

DWORD COrvTrace::CreateTraceInstance(const WCHAR* name) { return CreateTraceInstanceFile(name, nullptr); }

DWORD COrvTrace::CreateTraceInstanceFile(const WCHAR* name, const WCHAR* path) {
    using namespace tracelibs::detail;
    if (auto* observer = Observer()) observer->OnCreateInstance(name != nullptr ? name : L"");
    std::lock_guard<std::mutex> guard(m_pImpl->lock);
    if (name == nullptr) {
        m_dwErrorStatus = ERROR_INVALID_PARAMETER;
        return 0;
    }
    std::vector<Instance>& instances = m_pImpl->instances;
    for (auto it = instances.begin(); it != instances.end(); ++it) {
        if (it->name == name) {
            Instance again = std::move(*it);
            instances.erase(it);
            ++again.references;
            instances.push_back(std::move(again));
            return instances.back().references;
        }
    }
    Instance instance;
    instance.name = name;
    instance.references = 1;
    // An instance whose file cannot be opened is still counted, so that create and release
    // stay paired; its lines go nowhere.
    if (path != nullptr) {
        const size_t length = std::wcslen(path);
        std::string file(length * 4 + 1, '\0');
        file.resize(WideToUtf8(path, length, &file[0], file.size()));
        instance.target = OpenTraceFile(file);
    } else {
        instance.target = OpenTraceTarget(name, ".trace");
    }
    if (instance.target.fd < 0) m_dwErrorStatus = instance.target.error;
    instances.push_back(std::move(instance));
    return 1;
}

int COrvTrace::Output(const WCHAR* format, ...) {
    using namespace tracelibs::detail;
    WCHAR line[kLineChars];
    va_list args;
    va_start(args, format);
    const size_t length = FormatWideV(line, kLineChars, format, args);
    va_end(args);
    if (auto* observer = Observer()) observer->OnOutput(std::wstring(line, length));

    char bytes[kLineBytes];
    const size_t size = EncodeLine(line, length, bytes);
    std::lock_guard<std::mutex> guard(m_pImpl->lock);
    if (m_pImpl->instances.empty()) return -1;
    const TraceTarget& target = m_pImpl->instances.back().target;
    if (target.fd >= 0) {
        const DWORD error = WriteLine(target, bytes, size);
        if (error != ERROR_SUCCESS) m_dwErrorStatus = error;
    }
    return static_cast<int>(length);
}

int COrvTrace::ReleaseInstance(const WCHAR* name) {
    using namespace tracelibs::detail;
    if (auto* observer = Observer()) observer->OnReleaseInstance(name != nullptr ? name : L"");
    if (name == nullptr) return -1;
    std::lock_guard<std::mutex> guard(m_pImpl->lock);
    std::vector<Instance>& instances = m_pImpl->instances;
    for (auto it = instances.begin(); it != instances.end(); ++it) {
        if (it->name != name) continue;
        const int left = static_cast<int>(--it->references);
        if (left == 0) {
            CloseTraceTarget(it->target);
            instances.erase(it);
        }
        return left;
    }
    return -1;
}
