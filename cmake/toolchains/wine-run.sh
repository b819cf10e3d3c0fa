#!/usr/bin/env bash
# Runs a program of the Windows build under wine: a 32-bit prefix of the build's own (set up on
# first use), wine's own messages off, the mingw runtime DLLs on the search path.
set -euo pipefail
build_dir=$(cd "$(dirname "$0")" && pwd)
export WINEARCH=win32
export WINEPREFIX=${WINEPREFIX:-$build_dir/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
runtime=$(i686-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)
export WINEPATH="Z:$(dirname "$runtime" | tr / '\\');Z:\\usr\\i686-w64-mingw32\\lib"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i >/dev/null 2>&1 || true
fi
exec wine "$@"
