#include "Verdict.h"

#include "Report.h"
#include "capture/CaptureFile.h"
#include "tracelibs/TraceFileFailure.h"

namespace soak {

int Verdict(const SoakResult& result, const hostcommon::Host& host) {
    int status = Failures(result).empty() ? hostcommon::kDone : hostcommon::kFailed;
    const std::string traceFailure = tracelibs::TraceFileFailure();
    if (!traceFailure.empty()) status = host.Fail(hostcommon::kFailed, "trace file " + traceFailure);
    // A capture that could not be written, here or by linksim, fails the run: it is not there.
    const std::string captureFailure = linkcapture::FirstCaptureFailureText();
    if (!captureFailure.empty()) status = host.Fail(hostcommon::kFailed, captureFailure);
    if (!result.printerFailure.empty()) status = host.Fail(hostcommon::kFailed, result.printerFailure);
    return status;
}

}  // namespace soak
