#pragma once
// Breaks of the line during a soak: so many times, each a random time after the last (drawn
// from the seed) and once messages are on the line, the printer is killed and started again.
// The waiting and the breaking are the run's (hooks); the breaker keeps the schedule.

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>

namespace soak {

class LineBreaker {
public:
    struct Hooks {
        // Waits this long; false when the run stops first.
        std::function<bool(std::chrono::milliseconds)> pause;
        // Waits until messages are on the line; false when the run stops first.
        std::function<bool()> untilBusy;
        // Breaks the line and starts the printer again; false with error when it could not.
        std::function<bool(std::string*)> breakLine;
    };

    LineBreaker(std::uint32_t count, std::uint32_t minMs, std::uint32_t maxMs, std::uint32_t seed);

    // The time before the next break, uniform in minMs..maxMs.
    std::chrono::milliseconds NextDelay();

    // Runs the breaks until count are done or the run stops; returns how many were done, with
    // error when a break failed (none follows it).
    std::uint32_t Run(const Hooks& hooks, std::string* error);

private:
    std::uint32_t m_count;
    std::uniform_int_distribution<std::uint32_t> m_delay;
    std::mt19937 m_random;
};

}  // namespace soak
