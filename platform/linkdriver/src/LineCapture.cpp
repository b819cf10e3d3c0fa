#include "LineCapture.h"

#include <atomic>
#include <memory>

#include "capture/LineTap.h"
#include "linkdriver/SerialLineDriver.h"
#include "win32/Mutex.h"

namespace linkdriver {
namespace detail {
namespace {

struct CaptureState {
    std::atomic<bool> on{false};
    ll::Mutex lock;  // held while the tap takes bytes, and while it is replaced
    std::unique_ptr<linkcapture::LineTap> tap LL_GUARDED_BY(lock);
};

CaptureState& State() {
    static CaptureState* state = new CaptureState;  // used by lines that may outlive static destruction
    return *state;
}

}  // namespace

void CaptureLineBytes(linkcapture::Direction direction, const BYTE* bytes, size_t count) {
    CaptureState& state = State();
    if (!state.on.load(std::memory_order_relaxed)) return;
    ll::LockGuard guard(state.lock);
    if (state.tap) state.tap->Bytes(direction, bytes, count);
}

}  // namespace detail

bool SetSerialLineCapture(const std::string& path, linkcapture::Format format) {
    detail::CaptureState& state = detail::State();
    std::unique_ptr<linkcapture::LineTap> tap;
    if (!path.empty()) {
        std::unique_ptr<linkcapture::CaptureWriter> writer = linkcapture::CaptureWriter::Open(path, format);
        if (!writer) return false;
        tap = std::make_unique<linkcapture::LineTap>(std::move(writer));
    }
    std::unique_ptr<linkcapture::LineTap> old;
    {
        ll::LockGuard guard(state.lock);
        old = std::move(state.tap);
        state.tap = std::move(tap);
        state.on = state.tap != nullptr;
    }
    return true;  // the old tap writes out what it held as it goes
}

}  // namespace linkdriver
