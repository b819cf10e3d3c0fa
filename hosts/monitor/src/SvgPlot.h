#pragma once
// --plot: the message timeline of a capture (one lane per direction; a bar per packet, as tall
// as the packet is long; resends, length errors, garbage and packets that never crossed in
// colours of their own; messages end at a dot) and the ACK-latency histogram, as SVG.

#include <string>

#include "LinkSummary.h"

// False when the file cannot be written.
bool WriteSvgPlot(const LinkSummary& summary, const std::string& path, const std::string& title);
