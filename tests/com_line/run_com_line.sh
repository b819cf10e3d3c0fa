#!/usr/bin/env bash
# linkctl for Windows (under wine) and the Linux linksim as two processes over a COM port: wine
# maps COMn through a symbolic link in its prefix's dosdevices folder, here to linksim's pty.
#   run_com_line.sh WINE_RUN LINKCTL_EXE LINKSIM
# Exits 77 (skipped) when the Linux linksim has not been built (the default preset builds it).
set -u
wine_run=$1
linkctl=$2
linksim=$3
if [ ! -x "$linksim" ]; then
    echo "skipped: no Linux linksim at $linksim (build the default preset first)"
    exit 77
fi
build_dir=$(cd "$(dirname "$wine_run")" && pwd)
export WINEARCH=win32 WINEDEBUG=${WINEDEBUG:--all} WINEPREFIX=${WINEPREFIX:-$build_dir/wineprefix}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$wine_run" cmd /c exit </dev/null >/dev/null 2>&1
fi
fail=0
out=$(mktemp -d)
pids=()
# A COM port no one maps: the test's own for its run.
com=""
for n in $(seq 20 99); do
    [ -e "$WINEPREFIX/dosdevices/com$n" ] || [ -L "$WINEPREFIX/dosdevices/com$n" ] || { com=$n; break; }
done
port=COM$com
cleanup() {
    for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
    [ -n "$com" ] && rm -f "$WINEPREFIX/dosdevices/com$com"
    rm -rf "$out"
}
trap cleanup EXIT
[ -n "$com" ] || { echo "FAIL no free COM port in the prefix"; exit 1; }

check() {  # check NAME CONDITION...
    local name=$1; shift
    if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fail=1; fi
}

first_line() {
    local file=$1
    for _ in $(seq 1 200); do
        [ -s "$file" ] && { head -n 1 "$file"; return 0; }
        sleep 0.05
    done
    return 1
}

# The data of "sendn TYPE N" as linkctl prints it: the type's low byte, then 1, 2, ...
pattern() {
    local type=$1 n=$2 i line=""
    for ((i = 0; i < n; i++)); do
        local b=$i
        [ $i -eq 0 ] && b=$((type & 0xFF))
        line+=$(printf ' %02X' $((b & 0xFF)))
    done
    printf '%s' "$line"
}

has_record() {  # has_record FILE TYPE N: the echo of sendn TYPE N, byte for byte
    local file=$1 type=$2 n=$3 head
    head=$(printf '<- message 0x%04X priority 1 length %d:' "$type" "$n")
    # linkctl.exe writes CRLF line ends.
    tr -d '\r' <"$file" |
        awk -v head="$head" 'index($0, head) == 1 { on = 1; print; next } on && /^   / { print; next } { on = 0 }' |
        tr -d ' \n' | grep -qF "$(printf '%s%s' "$head" "$(pattern "$type" "$n")" | tr -d ' \n')"
}

start_linksim() {  # start_linksim NAME ARGS...
    local name=$1; shift
    "$linksim" "$@" >"$out/$name.out" 2>"$out/$name.err" &
    pids+=($!)
    eval "${name}_pid=$!"
    first_line "$out/$name.out" >"$out/$name.line"
}

linkctl() {  # linkctl SECONDS OUT ARGS...: linkctl.exe under wine, its status in $status
    local seconds=$1 file=$2; shift 2
    timeout "$seconds" "$wine_run" "$linkctl" "$@" >"$file" 2>&1 </dev/null
    status=$?
}

ms_now() { date +%s%3N; }

# --- no port, and a device path that is no COM port: both still kernel32's answer ---
linkctl 60 "$out/none.out" -q --device "$port" "send 0x3101 01"
check "no port: linkctl ends with an error" test $status -eq 1
check "no port: no such device (error 2)" grep -q 'no such device (error 2)' "$out/none.out"
linkctl 60 "$out/vendor.out" -q --device '\\.\SomeVendorLink' "send 0x3101 01"
check "a vendor link path goes to the system: error 2" grep -q 'no such device (error 2)' "$out/vendor.out"

# --- over the port: echoes of every size ---
start_linksim sim1 --pty --link "$out/printer" -v
ln -sfn "$out/printer" "$WINEPREFIX/dosdevices/com$com"
cat >"$out/sizes.lnk" <<'LNK'
sendn 0x3101 1
expect 0x3101
sendn 0x3102 254
expect 0x3102
sendn 0x3103 255
expect 0x3103
sendn 0x3104 1020
expect 0x3104
power off
power query
power on
LNK
linkctl 90 "$out/sizes.out" -q --device "$port" --script "Z:${out//\//\\}\\sizes.lnk"
check "$port: the session exits 0" test $status -eq 0
for n in 1 254 255 1020; do
    type=$((0x3100 + (n == 1 ? 1 : n == 254 ? 2 : n == 255 ? 3 : 4)))
    check "$port: $n bytes out and back, byte for byte" has_record "$out/sizes.out" $type $n
done
check "$port: power off and on reported" bash -c "grep -q 'power state 3 (off)' '$out/sizes.out' && grep -q 'power state 4 (on)' '$out/sizes.out'"
check "$port: no failure" bash -c "! grep -qE 'COMM_FAIL|DEVICE_ERROR' '$out/sizes.out'"
check "linksim got all four sizes from the PC" bash -c "grep -c 'bytes, from the PC' '$out/sim1.err' | grep -q '^4'"

# --- a lost ACK is made up for by the resend ---
kill -INT "$sim1_pid"; wait "$sim1_pid" 2>/dev/null
start_linksim sim2 --pty --link "$out/printer" --fault lost-ack=1
linkctl 60 "$out/lost.out" -q --device "$port" "sendn 0x3105 300" "expect 0x3105"
check "lost ACK: the message still goes through" has_record "$out/lost.out" $((0x3105)) 300
check "lost ACK: no failure" bash -c "! grep -q COMM_FAIL '$out/lost.out'"

# --- linksim killed in the middle of traffic; a new one on the same line ---
{
    for _ in $(seq 1 30); do echo "sendn 0x3106 1020"; done
    echo "wait 1500"
    echo "sendn 0x3107 10"
    echo "expect 0x3107 15000"
} >"$out/kill.lnk"
timeout 90 "$wine_run" "$linkctl" -q --device "$port" --script "Z:${out//\//\\}\\kill.lnk" >"$out/kill.out" 2>&1 </dev/null &
ctl=$!
pids+=($ctl)
for _ in $(seq 1 400); do grep -q '0x3106' "$out/kill.out" && break; sleep 0.05; done
{ kill -9 "$sim2_pid"; wait "$sim2_pid"; } 2>/dev/null
start_linksim sim3 --pty --link "$out/printer"
wait $ctl
status=$?
check "killed printer: linkctl does not hang" test $status -ne 124
check "killed printer: the link reports it" grep -qE 'COMM_FAIL|DEVICE_ERROR' "$out/kill.out"
check "killed printer: works again on the new printer" has_record "$out/kill.out" $((0x3107)) 10
kill -TERM "$sim3_pid"; wait "$sim3_pid" 2>/dev/null

# --- line time at 9600: a send takes its packets' wire time ---
# 1020 bytes go out as four packets, 1036 bytes on the wire: 1.08 s at 9600 8N1 from the PC
# alone, whatever the far end does; the echo takes as long again on linksim's paced line.
start_linksim slow --pty --link "$out/printer" --baud 9600
linkctl 60 "$out/warm.out" -q --device "$port@9600" "sendn 0x3108 1" "expect 0x3108"
check "9600: the line works" has_record "$out/warm.out" $((0x3108)) 1
started=$(ms_now)
linkctl 60 "$out/slow.out" -q --device "$port@9600,8N1" "sendn 0x3109 1020" "expect 0x3109 20000"
took=$(( $(ms_now) - started ))
check "9600: 1020 bytes out and back, byte for byte" has_record "$out/slow.out" $((0x3109)) 1020
check "9600: the exchange took both ways' wire time (${took} ms >= 2160)" test $took -ge 2160
kill -TERM "$slow_pid"; wait "$slow_pid" 2>/dev/null
# A far end that keeps no pace: the PC's own line time alone holds the send back.
start_linksim fast --pty --link "$out/printer"
started=$(ms_now)
linkctl 60 "$out/fast.out" -q --device "$port@9600" --linger 0 "sendn 0x310A 1020" "expect 0x310A 20000"
took=$(( $(ms_now) - started ))
check "9600 against a fast far end: the echo comes" has_record "$out/fast.out" $((0x310A)) 1020
check "9600 against a fast far end: the PC's packets took their wire time (${took} ms >= 1080)" test $took -ge 1080
kill -TERM "$fast_pid"; wait "$fast_pid" 2>/dev/null

[ $fail -eq 0 ] && echo "all passed"
exit $fail
