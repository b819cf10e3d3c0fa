#!/usr/bin/env bash
# What each host answers at its start, run as a user runs it (through a path): the exit codes
# its help lists, the usage line that names the program and not its path, a usage error that
# names the program and the nearest option to a typo, and linkctl's nearest command.
#   host_answers_test.sh LINKCTL LINKSIM LINKSOAK LINKMON
set -uo pipefail
declare -A path=([linkctl]=$1 [linksim]=$2 [linksoak]=$3 [linkmon]=$4)
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

for host in linkctl linksim linksoak linkmon; do
    help=$("${path[$host]}" --help)
    grep -qx "Usage: $host \[OPTIONS\].*" <<<"$help" || fail "$host's usage line: $(grep Usage <<<"$help")"
    # Every host's help lists 0, 1 and 2 as every host uses them.
    grep -qE "^Exit codes: 0 .*; 1 .*; 2 bad usage" <<<"$help" || fail "$host --help lists no exit codes"
done

# run CODE TEXT HOST ARGS...: HOST ARGS ends with CODE, and TEXT is in what it tells (both streams).
run() {
    local code=$1 text=$2 host=$3
    shift 3
    local told got
    told=$(cd "$work" && timeout 60 "${path[$host]}" "$@" 2>&1 </dev/null)
    got=$?
    [[ $got -eq $code ]] || fail "$host $*: exit $got, wanted $code ($told)"
    grep -qF -- "$text" <<<"$told" || fail "$host $*: told '$told', wanted '$text'"
}

cases=(
    "0|Usage: linkctl|linkctl --help"
    "2|linkctl: The following argument was not expected: --captur (did you mean '--capture'?)|linkctl --captur x"
    "2|linkctl: argument 1: unknown command 'sned' (did you mean 'send'?)|linkctl sned"
    "2|linkctl: argument 1: the data must start with the type's low byte, 01|linkctl send 0x3101 aa bb"
    "2|linkctl: give commands as arguments or with --script, not both|linkctl --script x stats"
    "1|cannot open the device|linkctl --device /nonexistent/tty stats"
    "0|linksim (PrinterLink)|linksim --version"
    "2|linksim: --listen takes tcp:PORT or tcp:HOST:PORT, not '7000'|linksim --listen 7000"
    "2|linksim: give exactly one of|linksim"
    "2|(did you mean '--fault'?)|linksim --pty --fualt lost-ack"
    "2|linksim: --fault lost-akc: unknown fault kind 'lost-akc' (did you mean 'lost-ack'?)|linksim --pty --fault lost-akc"
    "1|linksim: cannot open|linksim --tty /nonexistent/tty"
    "2|linksoak: The following argument was not expected: --mesages=3 (did you mean '--messages'?)|linksoak --mesages=3"
    "2|linkmon: capture is required|linkmon"
    "2|(did you mean '--summary'?)|linkmon --sumary x.raw"
    "1|linkmon:|linkmon missing.raw"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r code text command <<<"$entry"
    read -ra words <<<"$command"
    # The send case's words are one argument, as a user quotes them.
    if [[ "${words[1]:-}" == send ]]; then words=(linkctl "${command#linkctl }"); fi
    run "$code" "$text" "${words[@]}"
done

[[ $failures -eq 0 ]] && echo "host answers: exit codes, usage lines and suggestions as the helps say"
exit $((failures != 0))
