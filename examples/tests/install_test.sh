#!/usr/bin/env bash
# Installs the build into a temporary prefix (twice: installing over an installed tree works),
# builds both examples against it, once through the CMake package and once through pkg-config,
# runs them (the controller on the embedded printer, and against the installed linksim over a
# pty and over TCP), builds the C example against the C interface and runs it the same ways,
# runs the Python example with the installed package (when PYTHON3 is given) on the embedded
# printer and over a pty, and uninstalls: every file of the install goes, and every folder it
# made, but no folder that was there before or holds other files.
#
#   install_test.sh BUILD_DIR EXAMPLES_DIR CXX CXX_FLAGS LINKER_FLAGS CC [PYTHON3]
#
# The examples are built with the build's compiler and flags, so that a sanitizer build links
# its own runtime into them.
set -euo pipefail
build=$1 examples=$2 cxx=$3 cxx_flags=$4 linker_flags=$5 cc=$6 python3=${7:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Folders there before the install: one empty, one that holds a file of its own.
mkdir -p "$prefix/share/man" "$prefix/share/doc"
echo "not the install's" >"$prefix/share/doc/other.txt"
for round in 1 2; do
    cmake --install "$build" --prefix "$prefix" >"$work/install-$round.log" || {
        cat "$work/install-$round.log"
        fail "install round $round"
    }
done
# A file of someone else's in a folder the install made: the folder stays.
echo "not the install's" >"$prefix/lib/pkgconfig/other.pc"

# The installed hosts find their libraries and the plug-in from where they are.
"$prefix/bin/linkctl" -q --capture "$work/link.capture" "send 0x3101 01 02 03" "printer hint" \
    "expect 0x7128" >"$work/linkctl.out" || fail "installed linkctl"
"$prefix/bin/linkmon" "$work/link.capture" >"$work/linkmon.out" || fail "installed linkmon"
grep -q "ACK" "$work/linkmon.out" || fail "installed linkmon printed no ACK line"

configure() {  # configure NAME SOURCE ARGS...
    local name=$1 source=$2
    shift 2
    cmake -S "$source" -B "$work/$name" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxx_flags" \
        -DCMAKE_EXE_LINKER_FLAGS="$linker_flags" "$@" >"$work/$name.log" 2>&1 &&
        cmake --build "$work/$name" >>"$work/$name.log" 2>&1 || {
        cat "$work/$name.log"
        fail "building $name"
    }
}

for way in package pkgconfig; do
    if [[ $way == package ]]; then
        args=(-DCMAKE_PREFIX_PATH="$prefix")
        export PKG_CONFIG_PATH=
    else
        args=(-DUSE_PKG_CONFIG=ON)
        export PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name printerlink-linklayer.pc)")
    fi
    configure "controller-$way" "$examples/controller" "${args[@]}"
    configure "monitor-$way" "$examples/monitor" "${args[@]}"

    controller=$work/controller-$way/controller_example
    "$controller" >"$work/controller-$way.out" || fail "controller example ($way)"
    grep -q "record type 0x3101 length 6: 01 68 65 6C 6C 6F" "$work/controller-$way.out" ||
        fail "controller example ($way) did not print the printer's echo"
    # Real lines, served by the installed link layer alone.
    "$examples/tests/controller_line_test.sh" "$controller" "$prefix/bin/linksim" ||
        fail "controller example ($way) on real lines"

    # The example monitor prints what linkmon prints for the same capture.
    "$work/monitor-$way/monitor_example" "$work/link.capture" >"$work/monitor-$way.out" ||
        fail "monitor example ($way)"
    cmp -s "$work/monitor-$way.out" "$work/linkmon.out" || fail "monitor example ($way) differs from linkmon"
done

# The C controller through the CMake package, with the build's flags (a sanitizer's runtime).
cmake -S "$examples/c" -B "$work/c" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_C_FLAGS="$cxx_flags" -DCMAKE_EXE_LINKER_FLAGS="$linker_flags" -DCMAKE_PREFIX_PATH="$prefix" \
    >"$work/c.log" 2>&1 && cmake --build "$work/c" >>"$work/c.log" 2>&1 || {
    cat "$work/c.log"
    fail "building the C example"
}
"$work/c/c_controller" >"$work/c.out" || fail "C example on the embedded printer: $(cat "$work/c.out")"
grep -q "^message 0x3101, 6 bytes: 01 68 65 6C 6C 6F$" "$work/c.out" || fail "C example printed no echo"

# linksim on a pty for the C and Python examples.
linksim_pid=""
stop_linksim() { if [[ -n $linksim_pid ]]; then kill "$linksim_pid" 2>/dev/null || true; wait "$linksim_pid" 2>/dev/null || true; fi; }
trap 'stop_linksim; rm -rf "$work"' EXIT
"$prefix/bin/linksim" --pty >"$work/linksim.out" 2>"$work/linksim.err" &
linksim_pid=$!
deadline=$((SECONDS + 20))
until [[ -s $work/linksim.out ]]; do
    kill -0 "$linksim_pid" 2>/dev/null || fail "linksim ended: $(cat "$work/linksim.err")"
    ((SECONDS < deadline)) || fail "linksim printed no line within 20 s"
    sleep 0.05
done
pty=$(head -n 1 "$work/linksim.out")
timeout 60 "$work/c/c_controller" "$pty" >"$work/c-pty.out" || fail "C example over a pty: $(cat "$work/c-pty.out")"
grep -q "^message 0x3101, 6 bytes: 01 68 65 6C 6C 6F$" "$work/c-pty.out" || fail "C example printed no echo over a pty"
if "$work/c/c_controller" /dev/null >/dev/null 2>"$work/c-null.err"; then fail "the C example opened /dev/null"; fi
grep -q "not a link device" "$work/c-null.err" || fail "C example on /dev/null: $(cat "$work/c-null.err")"

# The Python example, with the installed package only (no PRINTERLINK_LIBRARY).
if [[ -n $python3 ]]; then
    site=$(dirname "$(find "$prefix" -path "*/printerlink/__init__.py")")
    export PYTHONPATH=$(dirname "$site") PYTHONDONTWRITEBYTECODE=1
    unset PRINTERLINK_LIBRARY
    (cd "$work" && "$python3" -m pytest -q -p no:cacheprovider "$examples/python") >"$work/python.out" 2>&1 ||
        fail "Python example on the embedded printer: $(cat "$work/python.out")"
    (cd "$work" && PRINTER=$pty timeout 120 "$python3" -m pytest -q -p no:cacheprovider "$examples/python") \
        >"$work/python-pty.out" 2>&1 || fail "Python example over a pty: $(cat "$work/python-pty.out")"
fi
stop_linksim
linksim_pid=""

# The README's pkg-config line, with the installed headers as the user's own (-I, not -isystem):
# they must compile without a warning.
export PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name printerlink-linklayer.pc)")
pc="pkg-config --cflags --libs"
libdir=$(pkg-config --variable=libdir printerlink-linklayer)
# shellcheck disable=SC2086
"$cxx" -std=c++17 -Wall -Wextra -Werror $cxx_flags "$examples/controller/controller_example.cpp" \
    $($pc printerlink-linklayer printerlink-simprinter) $linker_flags -Wl,-rpath,"$libdir" \
    -o "$work/controller-line" 2>"$work/controller-line.log" || {
    cat "$work/controller-line.log"
    fail "the pkg-config line does not build the controller example without warnings"
}
"$work/controller-line" >/dev/null || fail "the controller example built by the pkg-config line"
"$examples/tests/controller_line_test.sh" "$work/controller-line" "$prefix/bin/linksim" ||
    fail "the controller example built by the pkg-config line, on real lines"
# shellcheck disable=SC2086
"$cxx" -std=c++17 -Wall -Wextra -Werror $cxx_flags -DFRAMESCRIBE_PLUGIN="\"$(pkg-config --variable=plugin printerlink-framescribe)\"" \
    "$examples/monitor/monitor_example.cpp" $($pc printerlink-framescribe) $linker_flags -ldl -Wl,-rpath,"$libdir" \
    -o "$work/monitor-line" 2>"$work/monitor-line.log" || {
    cat "$work/monitor-line.log"
    fail "the pkg-config line does not build the monitor example without warnings"
}
"$work/monitor-line" "$work/link.capture" | cmp -s - "$work/linkmon.out" || fail "the monitor example built by the pkg-config line"
# A pcapng capture, which the example does not read, is refused and not shown as garbage.
"$prefix/bin/linkctl" -q --capture "$work/link.pcapng" "send 0x3101 01" >/dev/null || fail "installed linkctl, pcapng"
if "$work/monitor-line" "$work/link.pcapng" >"$work/monitor-pcapng.out" 2>"$work/monitor-pcapng.err"; then
    fail "the monitor example rendered a pcapng capture"
fi
grep -q "is a pcapng capture" "$work/monitor-pcapng.err" && [[ ! -s "$work/monitor-pcapng.out" ]] ||
    fail "the monitor example did not refuse a pcapng capture plainly: $(cat "$work/monitor-pcapng.err")"
# Every host's bash completion is installed.
for host in linkctl linksim linksoak linkmon; do
    [[ -f "$prefix/share/bash-completion/completions/$host" ]] || fail "no bash completion installed for $host"
done

# A device that does not exist: the example prints what it got and fails.
if "$work/controller-package/controller_example" '\\.\NoSuchPrinter' >"$work/nodevice.out" 2>"$work/nodevice.err"; then
    fail "the controller example succeeded on a missing device"
fi
grep -q "controller_example: " "$work/nodevice.err" || fail "the controller example printed no error on a missing device"
# What the link reports for it is the failure record of the message that could not go out.
grep -q "^record type 0xF0 " "$work/nodevice.out" ||
    fail "the controller example printed no failure record on a missing device: $(cat "$work/nodevice.out")"
if grep "^record type" "$work/nodevice.out" | grep -qv "^record type 0xF0 "; then
    fail "the controller example got other records on a missing device: $(cat "$work/nodevice.out")"
fi

# The Python package's compiled files, should a run above have made any, are not the install's.
find "$prefix" -name __pycache__ -type d -prune -exec rm -rf {} +
# Uninstall as `cmake --build BUILD --target uninstall` does.
cmake -DLL_FOLDERS_STEP=uninstall -DLL_BUILD_DIR="$build" -P "$examples/../cmake/Uninstall.cmake" >"$work/uninstall.log" || {
    cat "$work/uninstall.log"
    fail "uninstall"
}
left=$(cd "$prefix" && find . | LC_ALL=C sort | tr '\n' ' ')
expected=". ./lib ./lib/pkgconfig ./lib/pkgconfig/other.pc ./share ./share/doc ./share/doc/other.txt ./share/man "
[[ "$left" == "$expected" ]] || fail "left after the uninstall: $left (expected: $expected)"
echo "install test: installed twice, both examples built and ran both ways (the controller on real lines too), the C and Python examples ran on the embedded printer and over a pty, uninstalled"
