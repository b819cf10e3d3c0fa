#!/usr/bin/env bash
# Sources linkctl's bash completion and checks what it offers for a few typed words.
#   linkctl_completion_test.sh COMPLETION_FILE
set -uo pipefail
source "$1"
failures=0

# expect TYPED PREVIOUS WANTED...: completing TYPED after PREVIOUS offers exactly WANTED.
expect() {
    local typed=$1 previous=$2
    shift 2
    COMP_WORDS=(linkctl "$previous" "$typed")
    COMP_CWORD=2
    _linkctl linkctl "$typed" "$previous"
    local got wanted
    got=$(printf '%s|' "${COMPREPLY[@]}")
    wanted=$(printf '%s|' "$@")
    if [[ "$got" != "$wanted" ]]; then
        echo "FAIL: '$typed' after '$previous': got [$got], wanted [$wanted]"
        failures=$((failures + 1))
    fi
}

complete -p linkctl | grep -q -- '-F _linkctl' || { echo "FAIL: linkctl has no completion"; exit 1; }

expect "--de" "linkctl" --device
expect "-q" "linkctl" -q
expect "p" "--capture-format" pcapng
expect "pow" "linkctl" poweron power
expect "power o" "linkctl" "power on" "power off"
expect "printer f" "linkctl" "printer fault"
expect "printer fault la" "linkctl" "printer fault late-ack" "printer fault late-answer"
expect "send 0x31" "linkctl"
expect "zzz" "linkctl"

folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
touch "$folder/session.lnk"
expect "$folder/sess" "--script" "$folder/session.lnk"
expect "$folder/sess" "--device" "$folder/session.lnk"

[[ $failures -eq 0 ]] && echo "linkctl completion: all cases pass"
exit $((failures != 0))
