#include "Verdict.h"

#include "Report.h"
#include "capture/CaptureFile.h"
#include "tracelibs/TraceFileFailure.h"

namespace soak {

namespace {

// status, or a failure for each loss on the way, told.
int Losses(int status, const std::string& printerFailure, const hostcommon::Host& host) {
    const std::string traceFailure = tracelibs::TraceFileFailure();
    if (!traceFailure.empty()) status = host.Fail(hostcommon::kFailed, "trace file " + traceFailure);
    // A capture that could not be written, here or by linksim, fails the run: it is not there.
    const std::string captureFailure = linkcapture::FirstCaptureFailureText();
    if (!captureFailure.empty()) status = host.Fail(hostcommon::kFailed, captureFailure);
    if (!printerFailure.empty()) status = host.Fail(hostcommon::kFailed, printerFailure);
    return status;
}

}  // namespace

int Verdict(const SoakResult& result, const hostcommon::Host& host) {
    return Losses(Failures(result).empty() ? hostcommon::kDone : hostcommon::kFailed, result.printerFailure, host);
}

int Verdict(const LinksResult& result, const hostcommon::Host& host) {
    return Losses(Failures(result).empty() ? hostcommon::kDone : hostcommon::kFailed, result.total.printerFailure, host);
}

}  // namespace soak
