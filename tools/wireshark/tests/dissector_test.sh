#!/usr/bin/env bash
# The Wireshark dissector against the captures the project writes: tshark opens each without a
# warning, and the fields the dissector shows are those the writer put in, packet by packet.
# tshark run as root prints one line about it on standard error: that line is ignored.
set -u
capture_fields=$1
linkctl=$2
dissector=$3
fail=0
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

check() {  # check NAME CONDITION...
    local name=$1; shift
    if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fail=1; fi
}
no_warnings() {  # no_warnings FILE: nothing on standard error but the root line
    ! grep -v '^Running as user "root" and group "root". This could be dangerous.$' "$1" | grep -q .
}

"$capture_fields" write "$out/kinds.pcapng" >"$out/kinds.expected"
"$linkctl" -q --capture "$out/demo.pcapng" "send 0x3101 01 02 03" "expect 0x3101" "sendn 0x3202 300" \
    "expect 0x3202" "printer sendn 0x4100 280" "expect 0x4100" "printer fault lost-ack" "send 0x3505 05" \
    "expect 0x3505" "printer fault collision" "send 0x3606 06" "expect 0x3606" "printer fault garbage" \
    "printer send 0x4242 42 01" "expect 0x4242" "printer fault corrupt-packet" "send 0x3707 07" \
    "expect 0x3707" "printer fault restart" "printer send 0x4343 43" "expect 0x4343" >/dev/null
check "linkctl writes a pcapng capture" test -s "$out/demo.pcapng"
"$capture_fields" dump "$out/demo.pcapng" >"$out/demo.expected"
check "the demo capture has every kind" grep -q "never crossed" "$out/demo.expected"

fields=(-T fields -E separator=/t -e printerlink.direction -e printerlink.kind -e printerlink.length
        -e printerlink.type -e printerlink.seq -e printerlink.checksum.status -e printerlink.ack.seq -e frame.comment)
for capture in kinds demo; do
    tshark -r "$out/$capture.pcapng" >"$out/$capture.plain" 2>"$out/$capture.plain.err"
    check "$capture: tshark -r opens it" test $? -eq 0
    check "$capture: tshark -r warns of nothing" no_warnings "$out/$capture.plain.err"
    tshark -X lua_script:"$dissector" -r "$out/$capture.pcapng" "${fields[@]}" >"$out/$capture.fields" \
        2>"$out/$capture.err"
    check "$capture: the dissector loads without a warning" no_warnings "$out/$capture.err"
    if diff "$out/$capture.expected" "$out/$capture.fields" >"$out/$capture.diff"; then
        check "$capture: fields packet by packet" true
    else
        cat "$out/$capture.diff"
        check "$capture: fields packet by packet" false
    fi
done
tshark -X lua_script:"$dissector" -r "$out/kinds.pcapng" -z expert,error -q >"$out/expert" 2>/dev/null
check "a wrong checksum is expert info" grep -q "Wrong checksum" "$out/expert"
check "a length that disagrees is expert info" grep -q "Length byte does not match" "$out/expert"
exit $fail
