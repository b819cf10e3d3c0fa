#!/usr/bin/env bash
# linkctl as a person runs it: a script against the embedded printer, bad input, exit codes.
set -u
linkctl=$1
here=$2
fail=0
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

check() {  # check NAME CONDITION...
    local name=$1; shift
    if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fail=1; fi
}

"$linkctl" --script "$here/session.lnk" --capture "$out/link.capture" >"$out/stdout" 2>"$out/stderr"
status=$?
check "session exits 0" test $status -eq 0
check "link starts" grep -q "^link: started" "$out/stdout"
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

printf 'send 0x3101 01\nexpect 0x3101\nfly away\n' | "$linkctl" >"$out/stdout" 2>"$out/stderr"
check "bad input line exits 2" test $? -eq 2
check "input line named" grep -q "input line 3: unknown command 'fly'" "$out/stderr"
check "lines before it ran" grep -q "^<- message 0x3101" "$out/stdout"

"$linkctl" "expect 0x5555 100" >"$out/stdout" 2>"$out/stderr"
check "unmet expect exits 1" test $? -eq 1

"$linkctl" --trace "power query" "expect POWER" >"$out/stdout" 2>"$out/stderr"
check "trace on standard error" grep -q "ST: InitInstance" "$out/stderr"

"$linkctl" --help >"$out/stdout" 2>&1
check "help" grep -q "printer fault KIND" "$out/stdout"
exit $fail
