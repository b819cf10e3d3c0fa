#!/usr/bin/env bash
# Builds the 32-bit Windows build (preset mingw) and runs its tests under wine. One wine server
# is kept for the whole run, with wine's own services started before ctest, so that they hold
# none of ctest's output pipes open; it is stopped at the end.
#
# The tests must leave the machine's settings alone: a value of a controller's own is written
# under HKEY_LOCAL_MACHINE\Software\Quorvel first (tracing off, as a site would have it), the
# key is exported before and after the tests, and the run fails when the two differ.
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
# The server's own messages (it lists its objects when a serial device's pty goes away) go to
# a log of their own, not among the tests' lines.
wineserver -p 2>build/mingw/wineserver.log
trap 'wineserver -k || true' EXIT
build/mingw/wine-run.sh cmd /c exit </dev/null >/dev/null 2>&1

settings_key='HKEY_LOCAL_MACHINE\Software\Quorvel'
export_settings() {
    rm -f "$1"
    build/mingw/wine-run.sh regedit /E "$(winepath -w "$1")" "$settings_key" </dev/null >/dev/null 2>&1
    [ -s "$1" ] || { echo "test-windows: $settings_key could not be exported" >&2; exit 1; }
}
build/mingw/wine-run.sh reg add "$settings_key\Controler" /v Site /d "left by no test" /f </dev/null >/dev/null 2>&1
build/mingw/wine-run.sh reg add "$settings_key\TRACE_INSTANCES" /v UseTraceFile /d 0 /f </dev/null >/dev/null 2>&1
export_settings build/mingw/settings-before.reg

status=0
ctest --preset mingw "$@" || status=$?

export_settings build/mingw/settings-after.reg
if ! cmp -s build/mingw/settings-before.reg build/mingw/settings-after.reg; then
    echo "test-windows: the tests changed $settings_key:" >&2
    diff <(iconv -f UTF-16LE -t UTF-8 build/mingw/settings-before.reg) \
         <(iconv -f UTF-16LE -t UTF-8 build/mingw/settings-after.reg) >&2 || true
    status=1
fi
exit $status
