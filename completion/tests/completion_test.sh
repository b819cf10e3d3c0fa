#!/usr/bin/env bash
# The hosts' bash completion knows what each host's --help lists: every option, and for linkctl
# every command, the words after "power" and "printer", and every fault kind; and a few typed
# words get exactly what they should.
#   completion_test.sh COMPLETION_FOLDER HOST...
set -uo pipefail
folder=$1
shift
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# offered HOST TYPED PREVIOUS: what completing TYPED after PREVIOUS offers, one per line.
offered() {
    local host=$1 typed=$2 previous=$3
    COMP_WORDS=("$host" "$previous" "$typed")
    COMP_CWORD=2
    COMPREPLY=()
    "_$host" "$host" "$typed" "$previous"
    printf '%s\n' "${COMPREPLY[@]}"
}

# expect HOST TYPED PREVIOUS WANTED...: completing TYPED after PREVIOUS offers exactly WANTED.
expect() {
    local host=$1 typed=$2 previous=$3
    shift 3
    local got wanted
    got=$(offered "$host" "$typed" "$previous" | paste -sd'|')
    wanted=$(printf '%s\n' "$@" | paste -sd'|')
    [[ "$got" == "$wanted" ]] || fail "$host: '$typed' after '$previous': got [$got], wanted [$wanted]"
}

# knows HOST TYPED WORD: completing TYPED (after the host's name) offers WORD among others.
knows() {
    offered "$1" "$2" "$1" | grep -qxF -- "$3" || fail "$1: '$2' does not offer '$3'"
}

for path in "$@"; do
    host=$(basename "$path")
    [[ -f "$folder/$host" ]] || { fail "no completion for $host in $folder"; continue; }
    # shellcheck disable=SC1090
    source "$folder/$host"
    complete -p "$host" | grep -q -- "-F _$host" || fail "$host has no completion"
    help=$("$path" --help)
    # The options: the lines of the options' section begin with them ("  -q,--quiet ...").
    options=$(sed -n '/^Options:/,/^$/p' <<<"$help" | grep -E '^ +-' | sed -E 's/^ +//; s/ .*//' | tr ',' '\n')
    [[ -n "$options" ]] || fail "$host --help lists no options"
    for option in $options; do knows "$host" "$option" "$option"; done
    [[ "$host" == linkctl ]] || continue
    # The commands' section: a line per command, its first word the command; printer's and
    # power's own words, and the fault kinds in the lines under "printer fault".
    commands=$(sed -n '/^Commands/,/^TYPE/p' <<<"$help")
    for command in $(grep -oE '^  [a-z]+' <<<"$commands"); do knows linkctl "${command:0:3}" "$command"; done
    for word in $(grep -oE '^  printer [a-z]+' <<<"$commands" | awk '{print $2}'); do
        knows linkctl "printer " "printer $word"
    done
    for word in $(grep -oE '^  power [a-z|]+' <<<"$commands" | awk '{print $2}' | tr '|' ' '); do
        knows linkctl "power " "power $word"
    done
    kinds=$(sed -n '/^  printer fault/,/^  printer clear/p' <<<"$commands" | grep -E '^ {20,}' | tr ',' ' ')
    [[ $(wc -w <<<"$kinds") -gt 10 ]] || fail "linkctl --help lists no fault kinds under printer fault"
    for kind in $kinds; do knows linkctl "printer fault " "printer fault $kind"; done
done

# A few typed words, exactly.
expect linkctl "--de" linkctl --device
expect linkctl "-q" linkctl -q
expect linkctl "p" --capture-format pcapng
expect linkctl "pow" linkctl poweron power
expect linkctl "power o" linkctl "power on" "power off"
expect linkctl "printer f" linkctl "printer fault"
expect linkctl "printer fault la" linkctl "printer fault late-ack" "printer fault late-answer"
expect linkctl "st" linkctl stats
expect linkctl "send 0x31" linkctl
expect linkctl "zzz" linkctl
expect linkctl "" --linger
expect linksim "lost-a" --fault lost-ack
expect linksim "--tr" --pty --tries
expect linksim "coll" --fault
expect linksim "lost-a" --rate lost-ack=
[[ $(type -t _linksoak) == function ]] && expect linksoak "coll" --fault collision=
expect linkmon "re" --time relative

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/session.lnk"
expect linkctl "$work/sess" --script "$work/session.lnk"
expect linkmon "$work/sess" linkmon "$work/session.lnk"

[[ $failures -eq 0 ]] && echo "completion: every host's options and commands are known"
exit $((failures != 0))
