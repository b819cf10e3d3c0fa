// linkmon: renders a capture of the printer link as text, packet by packet, through the
// FrameScribe plug-in; or sums it up.

#include <cstdio>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "HostRun.h"
#include "MonitorCommandLine.h"
#include "MonitorRun.h"

int main(int argc, char** argv) {
#if defined(_WIN32)
    // A raw capture on standard input is bytes, and the texts go out exactly as the plug-in
    // hands them: no "\r\n" made of "\n", no end of input at a 0x1A.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    const hostcommon::Host host("linkmon");
    MonitorSettings settings;
    if (std::optional<int> code = ReadCommandLine(host, argc, argv, &settings)) return *code;
    return RenderCapture(settings, host);
}
