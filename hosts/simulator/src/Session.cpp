/*
 * Carries out script steps on a printer and hands the serving pair of printer and relay between
 * threads. Serve puts a pair in place, Current copies it and Take moves it out, under one mutex.
 * RunScript waits on the same condition variable for a pair or for Stop. EndLine touches no
 * session state: it shuts down a pair that its caller has already taken out.
 */
#include "Session.h"

namespace linksim {

void Apply(simprinter::StreamPrinter& printer, const Step& step) {
    switch (step.kind) {
        case StepKind::Fault:
            printer.ScriptFault(step.fault, step.count);
            break;
        case StepKind::Rate:
            printer.SetFaultRate(step.fault, step.rate);
            break;
        case StepKind::Clear:
            printer.ClearFaults();
            break;
        case StepKind::Send:
            printer.SendMessage(step.type, step.data);
            break;
        case StepKind::Hint:
            printer.SendMessage(simprinter::kReplyHintType, {0x28, 0x01});
            break;
        case StepKind::Wait:
        case StepKind::Idle:
            break;
    }
}

Session::Line Session::Current() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_line;
}

void Session::Serve(Line line) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_line = std::move(line);
    m_changed.notify_all();
}

Session::Line Session::Take() {
    std::lock_guard<std::mutex> guard(m_lock);
    return std::move(m_line);
}

void Session::Stop() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stopping = true;
    m_changed.notify_all();
}

bool Session::RunScript(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        std::unique_lock<std::mutex> guard(m_lock);
        // A step that finds no line waits here for the next Serve, so a script pauses between
        // connections instead of failing.
        m_changed.wait(guard, [&] { return m_stopping || m_line.printer; });
        if (m_stopping) return false;
        // This copy keeps the printer alive if another thread takes the pair out during the step.
        std::shared_ptr<simprinter::StreamPrinter> printer = m_line.printer;
        if (step.kind == StepKind::Wait) {
            // Only Stop cuts the pause short; a Serve meanwhile wakes the thread, but the
            // predicate sends it back to sleep.
            m_changed.wait_for(guard, std::chrono::milliseconds(step.milliseconds), [&] { return m_stopping; });
            continue;
        }
        // Unlocked before the work: an idle step may last long, and holding the lock would block
        // Current, Serve, Take and Stop.
        guard.unlock();
        if (step.kind == StepKind::Idle) {
            printer->WaitUntilIdle(std::chrono::milliseconds(step.milliseconds));
        } else {
            Apply(*printer, step);
        }
    }
    return true;
}

std::uint64_t EndLine(Session::Line line) {
    if (!line.relay) return 0;
    // The printer reads what the relay passed it before the end of its stream.
    if (line.relay->Ended() != LineRelay::End::None) line.printer->WaitEnded(std::chrono::seconds(2));
    line.relay->Stop();
    line.printer->Stop();
    return line.printer->State().counters.bytesIn;
}

}  // namespace linksim
