#pragma once
// The serial driver's capture tap (SetSerialLineCapture): what crosses the wire, both ways.

#include <cstddef>

#include "capture/CaptureFile.h"
#include "win32/Win32.h"

namespace linkdriver::detail {

// Costs one atomic load while no capture runs.
void CaptureLineBytes(linkcapture::Direction direction, const BYTE* bytes, size_t count);

}  // namespace linkdriver::detail
