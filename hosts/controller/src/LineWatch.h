#pragma once
// When linkctl gives a line up: a line that broke and came back goes on, one that keeps
// failing ends the run. The rule: device errors from the link, each within kErrorGap of the
// one before, for kGiveUpAfter, with nothing from the line in between (a message, a power
// report) give the line up. Failure records of messages neither count nor end a run of errors:
// they are what a failing line makes of the messages in flight.

#include <chrono>
#include <cstdint>

namespace linkctl {

class LineWatch {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kErrorGap{1000};
    static constexpr std::chrono::milliseconds kGiveUpAfter{3000};

    // A device error; true once, when it gives the line up.
    bool DeviceError(std::uint32_t error, Clock::time_point now);
    // Anything else that came from the line.
    void LineAnswered() { m_inRun = false; }

    bool GaveUp() const { return m_gaveUp; }
    std::uint32_t LastError() const { return m_lastError; }

private:
    bool m_inRun = false;
    bool m_gaveUp = false;
    Clock::time_point m_runStart{};
    Clock::time_point m_lastErrorTime{};
    std::uint32_t m_lastError = 0;
};

}  // namespace linkctl
