// Windows: a port is a COM port, named COMn or \\.\COMn (n 1..255, any case). Every other name
// (\\.\SomeLink, a file) is left to the other devices and to the system's own.

#include "LinePortName.h"

#include <cctype>

namespace linkdriver::detail {
namespace {

const char kDevicePrefix[] = "\\\\.\\";
const unsigned kHighestPort = 255;

// The port's number in name, 0 when name is no COM port.
unsigned PortNumber(const std::string& name) {
    size_t at = name.compare(0, sizeof(kDevicePrefix) - 1, kDevicePrefix) == 0 ? sizeof(kDevicePrefix) - 1 : 0;
    if (name.size() < at + 4) return 0;
    for (const char c : {'c', 'o', 'm'}) {
        if (std::tolower(static_cast<unsigned char>(name[at++])) != c) return 0;
    }
    if (name[at] == '0') return 0;
    unsigned number = 0;
    for (; at < name.size(); ++at) {
        if (name[at] < '0' || name[at] > '9') return 0;
        number = number * 10 + static_cast<unsigned>(name[at] - '0');
        if (number > kHighestPort) return 0;
    }
    return number;
}

}  // namespace

bool NamesPort(const std::string& name) { return PortNumber(name) != 0; }

bool PortPath(const std::string& name, std::string* path, std::string* /*error*/) {
    // COM10 and above open only by their device name; COM1..COM9 by either.
    *path = kDevicePrefix + std::string("COM") + std::to_string(PortNumber(name));
    return true;
}

}  // namespace linkdriver::detail
