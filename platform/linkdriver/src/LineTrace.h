#pragma once
// The serial driver's process-wide settings: where its own lines go (SetSerialLineTrace) and the
// receive time-out, for every line that has none of its own (LinePathSettings.h).

#include <string>

#include "win32/Win32.h"

namespace linkdriver::detail {

bool LineTraceOn();
void LineTraceWrite(const std::string& line);
void SetReceiveTimeoutMs(DWORD milliseconds);
DWORD DefaultReceiveTimeoutMs();

}  // namespace linkdriver::detail
