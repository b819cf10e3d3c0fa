/*
 * Answers one control line: takes the session's current printer and relay once, then tries its own
 * verbs before it passes the rest to the script parser. Having no printer or relay is a normal
 * state here, met with a count of zero, "idle 1", an error or silence according to the command.
 */
#include "ControlCommands.h"

#include <optional>
#include <sstream>

#include "BreakCommand.h"

namespace linksim {
namespace {

std::string Break(const BreakRequest& request, LineRelay& relay) {
    switch (request.kind) {
        case BreakRequest::Kind::Now:
            // The relay counts from where it stands, so 0 is reached before another PC byte is
            // read.
            relay.BreakAfter(0);
            return std::string();  // told by "broken ..." once the new line is up
        case BreakRequest::Kind::After:
            relay.BreakAfter(request.bytes);
            return "break after " + std::to_string(request.bytes);
        case BreakRequest::Kind::Off:
            relay.CancelBreak();
            return "break off";
    }
    return std::string();
}

}  // namespace

std::string ControlCommands::Answer(const std::string& line) const {
    const Session::Line now = m_session.Current();
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "pending") {
        return "pending " + std::to_string(now.printer ? now.printer->State().counters.queuedToPc : 0u);
    }
    if (verb == "damage") {
        simprinter::StreamPrinterCounters counters;
        if (now.printer) counters = now.printer->State().counters;
        return "damage " + std::to_string(counters.damagedToPc) + " " + std::to_string(counters.undetectableToPc) + " " +
               std::to_string(counters.damagedFromPc) + " " + std::to_string(counters.undetectableFromPc);
    }
    std::string error;
    if (verb == "break") {
        // The verb is known to match, so nullopt here means a break line that cannot be read, and
        // error holds the text.
        const std::optional<BreakRequest> request = ParseBreak(line, &error);
        if (!request) return "error " + error;
        if (!m_breakable) return "error a --tty line cannot be made anew: break needs --pty or --listen";
        if (!now.relay) return "error no line to break: no connection now";
        return Break(*request, *now.relay);
    }
    std::optional<Step> step = ParseStep(line, &error);
    // nullopt without an error text is a line with nothing to do, which gets no answer.
    if (!step) return error.empty() ? std::string() : "error " + error;
    if (step->kind == StepKind::Idle) {
        // Holds the caller while it waits; with no printer the line counts as idle at once.
        const bool idle = !now.printer || now.printer->WaitUntilIdle(std::chrono::milliseconds(step->milliseconds));
        return idle ? "idle 1" : "idle 0";
    }
    if (now.printer && step->kind != StepKind::Wait) Apply(*now.printer, *step);
    return std::string();
}

}  // namespace linksim
