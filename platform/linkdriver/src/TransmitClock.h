#pragma once
// When this end's side of the wire is free. A write occupies it from the later of now and the
// end of the write before, for its bytes' wire time: the kernel takes the bytes at once, the
// wire only at its rate.

#include <algorithm>
#include <chrono>

namespace linkdriver::detail {

class TransmitClock {
public:
    using Clock = std::chrono::steady_clock;
    // When a write of wireTime made now will have left the line. The caller holds the lock of
    // its writes, so that the clock runs in the order the bytes go out.
    Clock::time_point Occupy(Clock::time_point now, Clock::duration wireTime) {
        m_freeAt = std::max(now, m_freeAt) + wireTime;
        return m_freeAt;
    }

private:
    Clock::time_point m_freeAt{};
};

}  // namespace linkdriver::detail
