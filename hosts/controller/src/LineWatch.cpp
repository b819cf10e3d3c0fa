#include "LineWatch.h"

namespace linkctl {

constexpr std::chrono::milliseconds LineWatch::kErrorGap;
constexpr std::chrono::milliseconds LineWatch::kGiveUpAfter;

bool LineWatch::DeviceError(std::uint32_t error, Clock::time_point now) {
    m_lastError = error;
    if (!m_inRun || now - m_lastErrorTime > kErrorGap) {
        m_inRun = true;
        m_runStart = now;
    }
    m_lastErrorTime = now;
    if (m_gaveUp || now - m_runStart < kGiveUpAfter) return false;
    m_gaveUp = true;
    return true;
}

}  // namespace linkctl
