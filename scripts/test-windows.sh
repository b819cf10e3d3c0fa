#!/usr/bin/env bash
# Builds the 32-bit Windows build (preset mingw) and runs its tests under wine. One wine server
# is kept for the whole run, with wine's own services started before ctest, so that they hold
# none of ctest's output pipes open; it is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset mingw
cmake --build --preset mingw
export WINEARCH=win32 WINEDEBUG=-all WINEPREFIX="$PWD/build/mingw/wineprefix"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    # The prefix is set up on first use; its set-up server ends before the persistent one starts.
    build/mingw/wine-run.sh cmd /c exit </dev/null >/dev/null 2>&1
    wineserver -w
fi
wineserver -p
trap 'wineserver -k || true' EXIT
build/mingw/wine-run.sh cmd /c exit </dev/null >/dev/null 2>&1
ctest --preset mingw "$@"
