#pragma once
// Where the serial driver's own lines go (SetSerialLineTrace).

#include <string>

#include "win32/Win32.h"

namespace linkdriver::detail {

bool LineTraceOn();
void LineTraceWrite(const std::string& line);
void SetReceiveTimeoutMs(DWORD milliseconds);

}  // namespace linkdriver::detail
