/*
 * Chooses a capture's format from a path or a name and reads the clock that stamps packets; the
 * functions share no state.
 */
#include "capture/CaptureFile.h"

#include <cctype>

namespace linkcapture {

Format FormatForPath(const std::string& path) {
    const std::string extension = ".pcapng";
    // Without this test the index below would wrap under zero for a short path.
    if (path.size() < extension.size()) return Format::Raw;
    for (size_t i = 0; i < extension.size(); ++i) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(path[path.size() - extension.size() + i])));
        if (c != extension[i]) return Format::Raw;
    }
    return Format::Pcapng;
}

bool ParseFormat(const std::string& name, Format* format) {
    if (name == "raw") {
        *format = Format::Raw;
    } else if (name == "pcapng") {
        *format = Format::Pcapng;
    } else {
        // *format is left as it was, so a default set by the caller survives.
        return false;
    }
    return true;
}

std::uint64_t CaptureClockNow() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace linkcapture
