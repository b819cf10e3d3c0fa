/*
 * Repeats a random delay, a wait for traffic and a break until the count is reached or a hook
 * returns false.
 */
#include "LineBreaker.h"

namespace soak {

LineBreaker::LineBreaker(std::uint32_t count, std::uint32_t minMs, std::uint32_t maxMs, std::uint32_t seed)
    : m_count(count), m_delay(minMs, maxMs), m_random(seed ^ 0x6b7265u) {}

std::chrono::milliseconds LineBreaker::NextDelay() { return std::chrono::milliseconds(m_delay(m_random)); }

std::uint32_t LineBreaker::Run(const Hooks& hooks, std::string* error) {
    std::uint32_t done = 0;
    while (done < m_count) {
        if (!hooks.pause(NextDelay()) || !hooks.untilBusy()) break;
        if (!hooks.breakLine(error)) break;
        // A break that failed has left the loop above, so it is not counted.
        ++done;
    }
    return done;
}

}  // namespace soak
