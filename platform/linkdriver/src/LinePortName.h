#pragma once
// The part of the line path grammar that is the system's: which names are its serial ports, and
// the path the open takes for one. posix/LinePortName.cpp: a tty's path, absolute or relative to
// the working directory; windows/LinePortName.cpp: COMn and \\.\COMn.

#include <cstddef>
#include <string>

namespace linkdriver::detail {

// The longest path the driver takes, its settings and options included.
constexpr size_t kLongestPath = 4095;

// True when name (the path before its settings and options) names a port the driver serves;
// false leaves the path to the other devices.
bool NamesPort(const std::string& name);
// The port's path as the open takes it; false with error in words.
bool PortPath(const std::string& name, std::string* path, std::string* error);

}  // namespace linkdriver::detail
