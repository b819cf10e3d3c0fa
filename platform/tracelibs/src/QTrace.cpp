// QuickTrace sink: lines as they are, one file per object.

#include "tracelibs/QTrace.h"

#include <cwchar>
#include <mutex>
#include <string>

#include "TraceFiles.h"

struct CQTrace::Impl {
    // Held across Init's switch of the file and each line's write, so lines from different
    // threads never interleave and none goes to a closed file.
    std::mutex lock;
    tracelibs::detail::TraceTarget target;
};

CQTrace::CQTrace() : m_pImpl(new Impl) {}

CQTrace::~CQTrace() {
    tracelibs::detail::CloseTraceTarget(m_pImpl->target);
    delete m_pImpl;
}

int CQTrace::Init(const WCHAR* name, DWORD options) {
    using namespace tracelibs::detail;
    if (auto* observer = Observer()) {
        if (!observer->OnQuickInit(name != nullptr ? name : L"", options)) return 0;
    }
    if (name == nullptr || options != 0) return 0;
    TraceTarget target = OpenTraceTarget(name, ".quick");
    if (target.fd < 0) return 0;
    std::lock_guard<std::mutex> guard(m_pImpl->lock);
    CloseTraceTarget(m_pImpl->target);  // a second Init moves the object to its new instance
    m_pImpl->target = target;
    return 1;
}

void CQTrace::TraceMessage(DWORD level, const WCHAR* text) {
    using namespace tracelibs::detail;
    if (text == nullptr) text = L"";
    if (auto* observer = Observer()) observer->OnQuickMessage(level, text);
    // A longer text is cut to one line's worth rather than scanned to its end.
    const size_t length = wcsnlen(text, kLineChars - 1);
    char bytes[kLineBytes];
    const size_t size = EncodeLine(text, length, bytes);
    std::lock_guard<std::mutex> guard(m_pImpl->lock);
    WriteLine(m_pImpl->target, bytes, size);
}
