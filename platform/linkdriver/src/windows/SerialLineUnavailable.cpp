// Windows: the serial link driver is not there yet (it stands on POSIX ttys and sockets). Its
// entry points serve no paths, so a path such as \\.\COM1 goes to kernel32 like any other.

#include "linkdriver/SerialLineDriver.h"

namespace linkdriver {

bool ParseLinePath(const std::wstring&, LineSettings*, std::string*) { return false; }
void RegisterSerialLineDriver() {}
bool QuerySerialLine(const std::wstring&, SerialLineState*) { return false; }
void SetSerialLineReceiveTimeout(DWORD) {}
void SetSerialLineTrace(std::function<void(const std::string& line)>) {}
// No line to tap; closing the capture (an empty path) succeeds.
bool SetSerialLineCapture(const std::string& path, linkcapture::Format) { return path.empty(); }
void SetSerialLineReceiveTimeout(const std::wstring&, DWORD) {}
void SetSerialLineTrace(const std::wstring&, std::function<void(const std::string& line)>) {}
bool SetSerialLineCapture(const std::wstring&, const std::string& file, linkcapture::Format) { return file.empty(); }

}  // namespace linkdriver
