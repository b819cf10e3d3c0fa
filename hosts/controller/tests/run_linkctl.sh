#!/usr/bin/env bash
# linkctl as a person runs it: a script against the embedded printer, bad input, exit codes.
# LINKCTL_RUNNER, when set, runs the program (wine for the Windows build).
set -u
linkctl=$1
here=$2
fail=0
if [ -n "${LINKCTL_RUNNER:-}" ]; then
    real_linkctl=$linkctl
    linkctl() { "$LINKCTL_RUNNER" "$real_linkctl" "$@"; }
    linkctl=linkctl
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

check() {  # check NAME CONDITION...
    local name=$1; shift
    if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fail=1; fi
}

"$linkctl" --script "$here/session.lnk" --capture "$out/link.capture" >"$out/stdout" 2>"$out/stderr"
status=$?
check "session exits 0" test $status -eq 0
check "link starts, told on standard error" grep -q "^link: started" "$out/stderr"
check "standard output holds no status line" bash -c "! grep -qE '^(link|capture): ' '$out/stdout'"
check "capture named on standard error" grep -q "^capture: $out/link.capture" "$out/stderr"
check "echo comes back" grep -q "^<- message 0x3101 priority 1 length 3: 01 02 03" "$out/stdout"
check "multi-packet in" grep -q "^<- message 0x4100 priority 1 length 400:" "$out/stdout"
check "reply hint at priority 2" grep -q "^<- message 0x7128 (reply hint) priority 2 length 2: 28 01" "$out/stdout"
check "print message echoed" grep -q "^<- message 0x7129 priority 1 length 3: 29 28 01" "$out/stdout"
check "power report" grep -q "^<- POWER (242) priority 1 length 0: power state 4 (on)" "$out/stdout"
check "forced failure" grep -q "^<- COMM_FAIL (240) priority 1 length 0: communication failure" "$out/stdout"
check "capture written" test -s "$out/link.capture"

"$linkctl" "send 0x3101 zz" >"$out/stdout" 2>"$out/stderr"
check "bad hex exits 2" test $? -eq 2
check "bad hex says where" grep -q "argument 1: bad hex 'zz'" "$out/stderr"

"$linkctl" "sendn 0x3101 1021" >"$out/stdout" 2>"$out/stderr"
check "too long exits 2" test $? -eq 2

"$linkctl" --device '\\.\NoSuchPrinter' "power query" >"$out/stdout" 2>"$out/stderr"
check "missing device exits 1" test $? -eq 1
check "missing device says so" grep -q "cannot open the device" "$out/stderr"
check "an open error in words and number" grep -q "no such device (error 2)" "$out/stderr"

printf 'send 0x3101 01\nexpect 0x3101\nfly away\n' | "$linkctl" >"$out/stdout" 2>"$out/stderr"
check "bad input line exits 2" test $? -eq 2
check "input line named" grep -q "input line 3: unknown command 'fly'" "$out/stderr"
check "lines before it ran" grep -q "^<- message 0x3101" "$out/stdout"

"$linkctl" "expect 0x5555 100" >"$out/stdout" 2>"$out/stderr"
check "unmet expect exits 1" test $? -eq 1

# A message that ends in a failure record fails the run, unless an expect asked for it.
"$linkctl" -q "printer fault lost-ack always" "send 0x3303 03" >"$out/stdout" 2>"$out/stderr"
check "a failed message exits 1" test $? -eq 1
check "a failed message is told" grep -q "failure record came back that no expect asked for" "$out/stderr"

"$linkctl" -q --capture - "send 0x3101 01" >"$out/stdout" 2>"$out/stderr"
check "capture to standard output exits 2" test $? -eq 2
check "capture to standard output is refused" grep -q "standard output holds the records" "$out/stderr"

# A capture that cannot be written ends the run with an error naming the file.
if [ -c /dev/full ] && [ -z "${LINKCTL_RUNNER:-}" ]; then
    for format in raw pcapng; do
        "$linkctl" -q --capture /dev/full --capture-format $format "send 0x3101 01" >"$out/stdout" 2>"$out/stderr"
        check "capture to a full disk exits 1 ($format)" test $? -eq 1
        check "capture to a full disk is told ($format)" grep -q "^linkctl: capture /dev/full: No space left on device" "$out/stderr"
    done
fi

"$linkctl" --trace "power query" "expect POWER" >"$out/stdout" 2>"$out/stderr"
check "trace on standard error" grep -q "ST: InitInstance" "$out/stderr"

# A named link: --trace still shows its lines; its own capture holds both directions.
"$linkctl" -q --name front --trace --capture-link "$out/front.pcapng" "send 0x3101 01 02" >"$out/stdout" 2>"$out/stderr"
check "named link exits 0" test $? -eq 0
check "named link traced on standard error" grep -q "ST: InitInstance" "$out/stderr"
check "named link's capture written" test -s "$out/front.pcapng"
"$linkctl" -q --name ../front "send 0x3101 01" >"$out/stdout" 2>"$out/stderr"
check "a refused name exits 1" test $? -eq 1
check "a refused name is told" grep -q "^linkctl: --name ../front: a link name is" "$out/stderr"
"$linkctl" -q --capture-link "$out/no such folder/x.pcapng" "send 0x3101 01" >"$out/stdout" 2>"$out/stderr"
check "a link capture that cannot be made exits 1" test $? -eq 1
check "a link capture that cannot be made is told" grep -q "cannot be written: no such path (error 3)" "$out/stderr"

# Five packets out, one message each way, on a line without faults.
"$linkctl" -q "sendn 0x3102 1020" "expect 0x3102" stats >"$out/stdout.raw" 2>"$out/stderr"
check "stats exits 0" test $? -eq 0
tr -d '\r' <"$out/stdout.raw" >"$out/stdout"  # a Windows build's text output ends its lines in CR LF
check "stats: one NAME VALUE a line" test -z "$(grep '^stats:' "$out/stdout" | grep -vE '^stats: [A-Za-z]+ [0-9]+$')"
check "stats: packets sent" grep -qx "stats: packetsSent 5" "$out/stdout"
check "stats: message sent" grep -qx "stats: messagesSent 1" "$out/stdout"
check "stats: echo delivered" grep -qx "stats: messagesDelivered 1" "$out/stdout"
check "stats: no failure" grep -qx "stats: sendFailures 0" "$out/stdout"
check "stats: last counter" grep -qx -e "stats: notifications [0-9]*" "$out/stdout"

printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\TRACE_INSTANCES]\r\n"UseTraceFile"="1\r\n' >"$out/bad.reg"
if [ -z "${LINKCTL_RUNNER:-}" ]; then  # Windows reads the registry, not a settings file
    LINKLAYER_SETTINGS="$out/bad.reg" "$linkctl" "power query" >"$out/stdout" 2>"$out/stderr"
    check "bad settings still run" test $? -eq 0
    check "bad settings line named" grep -q "settings file $out/bad.reg, line 4: value data that cannot be read" "$out/stderr"

    # A settings file that is no file: named, and the link runs without settings.
    LINKLAYER_SETTINGS="$out" "$linkctl" "power query" "expect POWER" >"$out/stdout" 2>"$out/stderr"
    check "directory as settings still runs" test $? -eq 0
    check "directory as settings named" grep -qx "linkctl: settings file $out: not a regular file (a directory); using no settings" "$out/stderr"

    # A trace file that cannot be written: the run goes on, then says so and exits 1.
    printf 'Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\TRACE_INSTANCES]\r\n"UseTraceFile"="1"\r\n[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\TRACE_INSTANCES\\LLBIN_TRACE]\r\n"UseTraceFile"="1"\r\n' >"$out/trace.reg"
    LINKLAYER_SETTINGS="$out/trace.reg" LL_TRACE_DIR="$out/missing" "$linkctl" "power query" "expect POWER" >"$out/stdout" 2>"$out/stderr"
    check "missing trace folder exits 1" test $? -eq 1
    check "missing trace folder runs" grep -q "^<- POWER (242)" "$out/stdout"
    check "missing trace folder named" grep -qx "linkctl: trace file $out/missing/LLBIN_TRACE.trace: cannot be opened: No such file or directory" "$out/stderr"
    mkdir "$out/full" && ln -s /dev/full "$out/full/LLBIN_TRACE.trace"
    LINKLAYER_SETTINGS="$out/trace.reg" LL_TRACE_DIR="$out/full" "$linkctl" "power query" "expect POWER" >"$out/stdout" 2>"$out/stderr"
    check "full disk exits 1" test $? -eq 1
    check "full disk named" grep -qx "linkctl: trace file $out/full/LLBIN_TRACE.trace: a write failed: No space left on device; trace lines are missing" "$out/stderr"
fi

"$linkctl" --help >"$out/stdout" 2>&1
check "help" grep -q "printer fault KIND" "$out/stdout"
check "help names the counters" grep -q "messagesAbandoned" "$out/stdout"

"$linkctl" --no-such-option >"$out/stdout" 2>"$out/stderr"
check "unknown option exits 2" test $? -eq 2
"$linkctl" --linger >"$out/stdout" 2>"$out/stderr"
check "option without its value exits 2" test $? -eq 2
"$linkctl" --version >"$out/stdout" 2>&1
check "version" grep -q "^linkctl (PrinterLink) " "$out/stdout"

: >"$out/empty.lnk"
"$linkctl" --script "$out/empty.lnk" </dev/null >"$out/stdout" 2>"$out/stderr"
check "empty script exits 2" test $? -eq 2
check "empty script said" grep -q "is empty" "$out/stderr"
"$linkctl" --script "$out" </dev/null >"$out/stdout" 2>"$out/stderr"
check "directory script exits 2" test $? -eq 2
check "directory script said" grep -q "is a directory" "$out/stderr"
printf 'send 0x3101 01 05\nexpect 0x3101\n' | "$linkctl" -q --script - >"$out/stdout" 2>"$out/stderr"
check "script from standard input" grep -q "^<- message 0x3101 priority 1 length 2: 01 05" "$out/stdout"

# One-shot sends print their echo: linkctl lingers until the answer has come.
ok=1
for _ in 1 2 3 4 5 6 7 8 9 10; do
    "$linkctl" -q "send 0x3101 01" >"$out/stdout" 2>&1
    grep -q "^<- message 0x3101 priority 1 length 1: 01" "$out/stdout" || ok=0
done
check "one-shot send prints the echo" test $ok -eq 1

# A far end that takes the connection and drops it at once: the line keeps failing, and the
# run ends within its bound (device errors for 3 s running) with an error.
if command -v socat >/dev/null && [ -z "${LINKCTL_RUNNER:-}" ]; then
    socat -d -d TCP-LISTEN:0,bind=127.0.0.1,reuseaddr,fork EXEC:/bin/true 2>"$out/socat" &
    socat_pid=$!
    port=""
    for _ in $(seq 100); do
        port=$(sed -nE 's/.*listening on .*127\.0\.0\.1:([0-9]+).*/\1/p' "$out/socat" | head -1)
        [ -n "$port" ] && break
        sleep 0.1
    done
    started=$(date +%s)
    timeout 60 "$linkctl" -q --device "tcp:127.0.0.1:$port" "send 0x3101 01" >"$out/stdout" 2>"$out/stderr"
    status=$?
    took=$(( $(date +%s) - started ))
    kill $socat_pid 2>/dev/null; wait $socat_pid 2>/dev/null
    check "a line that keeps failing exits 1" test $status -eq 1
    check "a line that keeps failing is told" grep -q "the line keeps failing" "$out/stderr"
    check "a line that keeps failing ends within its bound" test $took -lt 20
fi

# The printer's own message of type 240 is a message, not the link's failure record.
"$linkctl" -q "printer send 0xF0 F0 07 08" "expect 0xF0" >"$out/stdout" 2>"$out/stderr"
check "printer type 240 shown as a message" grep -q "^<- message 0x00F0 priority 1 length 3: F0 07 08" "$out/stdout"
check "printer type 240 not a failure" bash -c "! grep -q 'communication failure' '$out/stdout'"

# A person at a terminal: a prompt, no second echo, a typo does not end it, Ctrl-C stops cleanly.
# (A pty and its Ctrl-C are Linux's: not for a program run under wine.)
if command -v script >/dev/null && [ -z "${LINKCTL_RUNNER:-}" ]; then
    (printf 'send 0x3101 01\n'; sleep 1; printf 'bogus\n'; sleep 0.5; printf 'wait 30000\n'; sleep 1; printf '\003';
     sleep 2) | timeout 30 script -qfec "$linkctl" /dev/null | tr -d '\r' >"$out/terminal"
    check "terminal: a prompt" grep -q "^linkctl> " "$out/terminal"
    check "terminal: a typo is told" grep -q "unknown command 'bogus'" "$out/terminal"
    check "terminal: the session goes on" grep -q "<- message 0x3101" "$out/terminal"
    check "terminal: commands not echoed twice" bash -c "! grep -q '^> send' '$out/terminal'"
    check "terminal: Ctrl-C stops the link" grep -q "^link: stopped" "$out/terminal"
fi
exit $fail
