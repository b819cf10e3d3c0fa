// The tests' observer of the sinks.

#include <atomic>

#include "TraceFiles.h"

namespace {
// Atomic so that a sink on another thread reads either the old observer or the new one.
std::atomic<tracelibs_testing::ITraceObserver*> g_observer{nullptr};
}  // namespace

namespace tracelibs_testing {
void SetObserver(ITraceObserver* observer) { g_observer.store(observer, std::memory_order_release); }
}  // namespace tracelibs_testing

namespace tracelibs::detail {
tracelibs_testing::ITraceObserver* Observer() { return g_observer.load(std::memory_order_acquire); }
}  // namespace tracelibs::detail
