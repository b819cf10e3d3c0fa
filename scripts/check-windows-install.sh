#!/usr/bin/env bash
# The Windows release tree as a user gets it: builds the release (preset mingw-release), packs
# it with cpack (stripped), unpacks the zip and, under a wine prefix made for this run whose
# search path has only the unpacked bin/ (no build folder, no mingw runtime folder), runs the
# demo with the installed linkctl.exe against its embedded simulated printer, then linkmon.exe
# on the capture it wrote; then builds the controller example against the unpacked package with
# the same mingw toolchain and runs it there too. Prints the ship set's size stripped and
# unstripped. Extra arguments go to the configure (CI passes -DLL_WERROR=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build=build/mingw-release
cmake --preset mingw-release "$@" >/dev/null
cmake --build --preset mingw-release

work=$(mktemp -d)
export WINEARCH=win32 WINEDEBUG=-all WINEPREFIX="$work/wineprefix"
unset WINEPATH
cleanup() {
    wineserver -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The ship set unstripped, for the comparison.
cmake --install "$build" --prefix "$work/unstripped" >/dev/null
(cd "$build" && cpack -G ZIP -B "$work/package" >/dev/null)
zip=$(ls "$work"/package/PrinterLink-*.zip)
mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip")
bin=$(ls -d "$work"/unpacked/PrinterLink-*/bin)
for dll in libstdc++-6.dll libgcc_s_dw2-1.dll; do
    [ -f "$bin/$dll" ] || { echo "check-windows-install: $dll is not in the package's bin/" >&2; exit 1; }
done
echo "ship set (bin/): $(du -sb "$bin" | cut -f1) bytes stripped, $(du -sb "$work/unstripped/bin" | cut -f1) unstripped;" \
     "$(basename "$zip"): $(stat -c %s "$zip") bytes"

wineboot -i >/dev/null 2>&1
cp scripts/demo.lnk "$work/demo.lnk"
cd "$bin"
wine linkctl.exe --script 'Z:'"${work//\//\\}"'\demo.lnk' --capture 'Z:'"${work//\//\\}"'\demo.pcapng' </dev/null >"$work/linkctl.out"
[ -s "$work/demo.pcapng" ] || { echo "check-windows-install: linkctl.exe wrote no capture" >&2; exit 1; }
wine linkmon.exe 'Z:'"${work//\//\\}"'\demo.pcapng' </dev/null >"$work/linkmon.out"
wine linkmon.exe --summary 'Z:'"${work//\//\\}"'\demo.pcapng' </dev/null >"$work/summary.out"
grep -q "ACK" "$work/linkmon.out" || { echo "check-windows-install: linkmon.exe rendered no packets" >&2; exit 1; }
cd "$source_dir"

# A controller of one's own, built against the package as a controller developer would.
package=$(dirname "$bin")
cmake -S examples/controller -B "$work/example" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchains/mingw-i686.cmake" -DCMAKE_PREFIX_PATH="$package" >/dev/null
cmake --build "$work/example" >/dev/null
cp "$work/example/controller_example.exe" "$bin/"
(cd "$bin" && wine controller_example.exe </dev/null >"$work/example.out")
rm "$bin/controller_example.exe"
echo "check-windows-install: the installed linkctl.exe and linkmon.exe ran from the package alone" \
     "($(wc -l <"$work/linkmon.out") lines rendered), and a controller built against it"
