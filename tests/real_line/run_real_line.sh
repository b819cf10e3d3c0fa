#!/usr/bin/env bash
# linkctl and linksim as two processes over a real line: a pty, TCP, and ser2net bridging TCP
# to linksim's pty the way a serial-device server does.
#   run_real_line.sh LINKCTL LINKSIM [LINKMON]
set -u
linkctl=$1
linksim=$2
linkmon=${3:-}
fail=0
out=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
    rm -rf "$out"
}
trap cleanup EXIT

check() {  # check NAME CONDITION...
    local name=$1; shift
    if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fail=1; fi
}

# The first line linksim prints (the line it serves), once it is there.
first_line() {
    local file=$1
    for _ in $(seq 1 200); do
        [ -s "$file" ] && { head -n 1 "$file"; return 0; }
        sleep 0.05
    done
    return 1
}

# The data of "sendn TYPE N" as linkctl prints it: the type's low byte, then 1, 2, ...
pattern() {  # pattern TYPE N
    local type=$1 n=$2 i line=""
    for ((i = 0; i < n; i++)); do
        local b=$i
        [ $i -eq 0 ] && b=$((type & 0xFF))
        if [ $i -gt 0 ] && [ $((i % 32)) -eq 0 ]; then line+=$'\n '; fi
        line+=$(printf ' %02X' $((b & 0xFF)))
    done
    printf '%s' "$line"
}

has_record() {  # has_record FILE TYPE N: the echo of sendn TYPE N, byte for byte
    local file=$1 type=$2 n=$3
    local head
    head=$(printf '<- message 0x%04X priority 1 length %d:' "$type" "$n")
    # The record's line and its continuation lines, compared without the layout's blanks.
    awk -v head="$head" 'index($0, head) == 1 { on = 1; print; next } on && /^   / { print; next } { on = 0 }' "$file" \
        | tr -d ' \n' | grep -qF "$(printf '%s%s' "$head" "$(pattern "$type" "$n")" | tr -d ' \n')"
}

start_linksim() {  # start_linksim NAME ARGS...: its first line in $out/NAME.line
    local name=$1; shift
    "$linksim" "$@" >"$out/$name.out" 2>"$out/$name.err" &
    pids+=($!)
    eval "${name}_pid=$!"
    first_line "$out/$name.out" >"$out/$name.line"
}

# --- over a pty ---
start_linksim sim1 --pty --link "$out/printer" -v
check "linksim prints the pty first" grep -q '^/dev/pts/' "$out/sim1.line"
cat >"$out/sizes.lnk" <<'LNK'
sendn 0x3101 1
expect 0x3101
sendn 0x3102 254
expect 0x3102
sendn 0x3103 255
expect 0x3103
sendn 0x3104 1020
expect 0x3104
send 0x7127 27
expect 0x7129
power off
power query
power on
LNK
timeout 60 "$linkctl" -q --device "$out/printer" --script "$out/sizes.lnk" >"$out/sizes.out" 2>"$out/sizes.err"
check "pty session exits 0" test $? -eq 0
timeout 60 "$linkctl" -q --device "$out/printer" --capture "$out/line.pcapng" "sendn 0x3105 300" "expect 0x3105" \
    >"$out/capture.out" 2>&1
check "linkctl captures the line" test $? -eq 0
if [ -n "$linkmon" ]; then
    "$linkmon" "$out/line.pcapng" >"$out/line.txt" 2>&1
    check "the line's capture has the PC's packets" grep -q "PC→printer  cmdType 0x3105" "$out/line.txt"
    check "and the printer's" grep -q "printer→PC  cmdType 0x3105" "$out/line.txt"
fi
for n in 1 254 255 1020; do
    type=$((0x3100 + (n == 1 ? 1 : n == 254 ? 2 : n == 255 ? 3 : 4)))
    check "pty: $n bytes out and back, byte for byte" has_record "$out/sizes.out" $type $n
done
check "pty: reply hint answered" grep -q '^<- message 0x7129 priority 1 length 3: 29 28 01' "$out/sizes.out"
check "pty: power off reported" grep -q 'power state 3 (off)' "$out/sizes.out"
check "pty: power on reported" grep -q 'power state 4 (on)' "$out/sizes.out"
check "pty: no failure" bash -c "! grep -q COMM_FAIL '$out/sizes.out'"
check "linksim got all four sizes" bash -c "grep -c 'bytes, from the PC' '$out/sim1.err' | grep -q '^[5-9]'"

timeout 30 "$linkctl" --device "$out/printer" "printer hint" >"$out/printer.out" 2>"$out/printer.err"
check "printer commands refused on a real line" test $? -eq 2
check "the refusal says why" grep -q 'only on the embedded simulated printer' "$out/printer.err"

# A one-shot send loses no echo: linkctl lingers until the answer is in.
ok=1
for _ in 1 2 3 4 5 6 7 8; do
    timeout 30 "$linkctl" -q --device "$out/printer" "send 0x3101 01" >"$out/oneshot.out" 2>&1
    grep -q '^<- message 0x3101 priority 1 length 1: 01' "$out/oneshot.out" || ok=0
done
check "one-shot sends always print the echo" test $ok -eq 1

# --- a lost ACK is made up for by the resend ---
kill -INT "$sim1_pid"; wait "$sim1_pid" 2>/dev/null
check "linksim ends cleanly on SIGINT" test $? -eq 0
start_linksim sim2 --pty --link "$out/printer" --fault lost-ack=1
timeout 30 "$linkctl" -q --device "$out/printer" "sendn 0x3105 300" "expect 0x3105" >"$out/lost.out" 2>&1
check "lost ACK: the message still goes through" has_record "$out/lost.out" $((0x3105)) 300
check "lost ACK: no failure" bash -c "! grep -q COMM_FAIL '$out/lost.out'"

# --- linksim killed in the middle of traffic; a new one on the same line ---
{
    for i in $(seq 1 30); do echo "sendn 0x3106 1020"; done
    echo "wait 1500"
    echo "sendn 0x3107 10"
    echo "expect 0x3107 15000"
} >"$out/kill.lnk"
timeout 60 "$linkctl" -q --device "$out/printer" --script "$out/kill.lnk" >"$out/kill.out" 2>&1 &
ctl=$!
pids+=($ctl)
for _ in $(seq 1 200); do grep -q '0x3106' "$out/kill.out" && break; sleep 0.02; done
{ kill -9 "$sim2_pid"; wait "$sim2_pid"; } 2>/dev/null
start_linksim sim3 --pty --link "$out/printer"
wait $ctl
status=$?
check "killed printer: linkctl does not hang" test $status -ne 124
check "killed printer: the link reports it" grep -qE 'COMM_FAIL|DEVICE_ERROR' "$out/kill.out"
check "killed printer: works again on the new printer" has_record "$out/kill.out" $((0x3107)) 10
kill -TERM "$sim3_pid"; wait "$sim3_pid" 2>/dev/null

# --- TCP against linksim's listener ---
start_linksim tcp --listen tcp:0
tcp=$(cat "$out/tcp.line")
check "linksim listens on loopback" grep -q '^tcp:127.0.0.1:[0-9]' "$out/tcp.line"
timeout 30 "$linkctl" -q --device "$tcp" "sendn 0x3108 1020" "expect 0x3108" "sendn 0x3109 255" "expect 0x3109" \
    >"$out/tcp.out" 2>&1
check "tcp: 1020 bytes out and back" has_record "$out/tcp.out" $((0x3108)) 1020
check "tcp: 255 bytes out and back" has_record "$out/tcp.out" $((0x3109)) 255
# The listener takes the next connection once the first has gone.
timeout 30 "$linkctl" -q --device "$tcp" "sendn 0x310A 3" "expect 0x310A" >"$out/tcp2.out" 2>&1
check "tcp: a second connection is served" has_record "$out/tcp2.out" $((0x310A)) 3
# The TCP peer goes away; a new listener on the same port; the driver reconnects.
timeout 60 "$linkctl" -q --device "$tcp" "sendn 0x310D 20" "expect 0x310D" "wait 2000" "sendn 0x310E 20" \
    "expect 0x310E 15000" >"$out/tcpkill.out" 2>&1 &
ctl=$!
pids+=($ctl)
for _ in $(seq 1 200); do grep -q '0x310D' "$out/tcpkill.out" && break; sleep 0.02; done
{ kill -9 "$tcp_pid"; wait "$tcp_pid"; } 2>/dev/null
start_linksim tcp2 --listen "tcp:${tcp##*:}"
wait $ctl
check "tcp: the peer's end is reported" grep -q 'DEVICE_ERROR' "$out/tcpkill.out"
check "tcp: reconnects to a new listener" has_record "$out/tcpkill.out" $((0x310E)) 20
kill -TERM "$tcp2_pid"; wait "$tcp2_pid" 2>/dev/null

# --- ser2net bridging TCP to linksim's pty ---
# A port nothing listens on, below the range the system hands out for connections.
free_port() {
    local port
    for _ in $(seq 1 50); do
        port=$(( (RANDOM % 12000) + 20000 ))
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return 0; }
    done
    return 1
}
if command -v ser2net >/dev/null; then
    start_linksim bridged --pty
    pty=$(cat "$out/bridged.line")
    port=$(free_port)
    # The connection the README shows, with linksim's pty for its tty and a free port for its
    # port; ser2net reads it as it would read /etc/ser2net.yaml.
    awk '/^## Real lines/ { on = 1; next } /^## / { on = 0 }
         on && /^    connection: / { block = 1 } block && !/^    / { exit } block { sub(/^    /, ""); print }' \
        "$(dirname "$0")/../../README.md" | sed -e "s|/dev/ttyUSB0|$pty|" -e "s|tcp,3001|tcp,$port|" \
        >"$out/ser2net.yaml"
    check "ser2net: the README's connection names the pty and the port" \
        bash -c "grep -q ',$pty,' '$out/ser2net.yaml' && grep -q 'tcp,$port\$' '$out/ser2net.yaml'"
    ser2net -n -c "$out/ser2net.yaml" >"$out/ser2net.out" 2>&1 &
    pids+=($!)
    bridge_pid=$!
    for _ in $(seq 1 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.05; done
    sleep 0.2
    timeout 30 "$linkctl" -q --device "tcp:127.0.0.1:$port" "sendn 0x310B 1020" "expect 0x310B" "sendn 0x310C 1" \
        "expect 0x310C" >"$out/ser2net-link.out" 2>&1
    check "ser2net: 1020 bytes out and back" has_record "$out/ser2net-link.out" $((0x310B)) 1020
    check "ser2net: 1 byte out and back" has_record "$out/ser2net-link.out" $((0x310C)) 1
    kill "$bridge_pid" 2>/dev/null
else
    echo "FAIL ser2net is not installed (scripts/install-deps.sh)"
    fail=1
fi

# --tty on one end of a pty pair from socat, the PC on the other, the way users wire a simulator.
if command -v socat >/dev/null; then
    socat pty,raw,echo=0,link="$out/ttyA" pty,raw,echo=0,link="$out/ttyB" 2>/dev/null &
    pids+=($!)
    socat_pid=$!
    for _ in $(seq 1 100); do [ -e "$out/ttyA" ] && [ -e "$out/ttyB" ] && break; sleep 0.05; done
    start_linksim tty --tty "$out/ttyA@115200"
    timeout 30 "$linkctl" -q --device "$out/ttyB@115200,8N1" "sendn 0x310F 1020" "expect 0x310F" \
        >"$out/tty.out" 2>&1
    check "tty: 1020 bytes out and back through socat's pair" has_record "$out/tty.out" $((0x310F)) 1020
    kill -TERM "$tty_pid"; wait "$tty_pid" 2>/dev/null
    kill "$socat_pid" 2>/dev/null
else
    echo "FAIL socat is not installed (scripts/install-deps.sh)"
    fail=1
fi

# The README's commands, with these linkctl, linksim and linkmon as the ones on PATH.
readme=$(dirname "$0")/../../README.md
mkdir "$out/readme-bin"
ln -s "$(realpath "$linkctl")" "$out/readme-bin/linkctl"
ln -s "$(realpath "$linksim")" "$out/readme-bin/linksim"
[ -z "$linkmon" ] || ln -s "$(realpath "$linkmon")" "$out/readme-bin/linkmon"
status=0
"$(dirname "$0")/readme_commands.sh" "$readme" "$out/readme-bin" >"$out/readme.out" 2>&1 || status=$?
check "the README's real-line commands" test $status -eq 0
[ $status -eq 0 ] || cat "$out/readme.out"

"$linksim" --pty --tries 0 >/dev/null 2>&1
check "linksim: bad usage exits 2" test $? -eq 2
"$linksim" --tty /dev/ttyNoSuchLine9 >/dev/null 2>"$out/badtty.err"
check "linksim: a bad line exits 1" test $? -eq 1
[ $fail -eq 0 ] && echo "all passed"
exit $fail
