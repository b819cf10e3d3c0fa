#!/usr/bin/env bash
# The controller example on real lines: against linksim over a pty (through the symlink
# --link makes) and over TCP (a port the system picks), it must print the printer's echo and
# exit 0. The link layer serves these paths by itself: the example registers no driver.
#
#   controller_line_test.sh CONTROLLER LINKSIM
set -euo pipefail
controller=$1 linksim=$2

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# start_linksim NAME ARGS...: starts linksim, waits for its first line (the line it serves) and
# puts it in $served. Not in a subshell ($(...)): its pid must reach the cleanup.
served=""
start_linksim() {
    local name=$1
    shift
    "$linksim" "$@" >"$work/$name.out" 2>"$work/$name.err" &
    pids+=($!)
    local deadline=$((SECONDS + 20))
    until [[ -s $work/$name.out ]]; do
        kill -0 "${pids[-1]}" 2>/dev/null || fail "linksim $* ended: $(cat "$work/$name.err")"
        ((SECONDS < deadline)) || fail "linksim $* printed no line within 20 s"
        sleep 0.05
    done
    served=$(head -n 1 "$work/$name.out")
}

# run_on NAME DEVICE: the controller on DEVICE prints the echo of its hello and exits 0.
run_on() {
    local name=$1 device=$2
    timeout 60 "$controller" "$device" >"$work/$name.ctl" 2>&1 ||
        fail "the controller example on $device ($name) exited $?: $(cat "$work/$name.ctl")"
    grep -q "^record type 0x3101 length 6: 01 68 65 6C 6C 6F$" "$work/$name.ctl" ||
        fail "the controller example on $device ($name) printed no echo: $(cat "$work/$name.ctl")"
}

start_linksim pty --pty --link "$work/printer"
pty=$served
[[ $pty == /dev/pts/* ]] || fail "linksim --pty printed '$pty', not a pty"
run_on pty "$work/printer"
# The same line again: a second controller after the first has gone.
run_on pty-again "$work/printer"

start_linksim tcp --listen tcp:0
tcp=$served
[[ $tcp == tcp:127.0.0.1:* ]] || fail "linksim --listen tcp:0 printed '$tcp'"
run_on tcp "$tcp"
echo "controller example: echo over a pty and over TCP"
