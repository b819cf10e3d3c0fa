#!/usr/bin/env bash
# Runs the commands the README shows for real lines (the "$ " lines of its "A first run", "Real
# lines" and "linksim" sections) as a user would type them, with the built hosts first on PATH:
#
#   readme_commands.sh README BIN_DIR
#
# Every command must exit 0 (its output is shown when it does not). Two things differ from
# typing them: a path under /tmp/ goes into a folder of this run, and a port the README listens
# on (--listen tcp:PORT) is one the system picks, put in wherever the README names that port
# afterwards. A command sent to the
# background (&) is waited for until it prints its first line (the line it serves), as a user
# sees it before typing on; background commands are ended at the end.
set -euo pipefail
readme=$1 bin=$2

work=$(mktemp -d)
pids=()
cleanup() {
    # A background command runs in a subshell of its own (eval ... &): its command is that
    # subshell's child, ended first.
    for pid in "${pids[@]}"; do pkill -P "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

export PATH="$bin:$PATH"
mapfile -t commands < <(awk '
    /^## / { on = ($0 ~ /^## A first run$/ || $0 ~ /^## Real lines/ || $0 ~ /^## linksim$/) }
    on && /^    \$ / { sub(/^    \$ /, ""); print }' "$readme")
((${#commands[@]} > 0)) || fail "no commands found in $readme"

declare -A ports=()  # the README's port -> the one in use
n=0
for command in "${commands[@]}"; do
    echo "\$ $command"
    # The segments of one line: "A & B" runs A in the background, then B.
    rest="$command"
    while [[ -n $rest ]]; do
        if [[ $rest == *" & "* ]]; then
            segment=${rest%%" & "*}
            rest=${rest#*" & "}
            background=1
        elif [[ $rest == *" &" ]]; then
            segment=${rest%" &"}
            rest=""
            background=1
        else
            segment=$rest
            rest=""
            background=0
        fi
        segment=${segment//\/tmp\//$work/}
        for port in "${!ports[@]}"; do
            segment=$(sed -E "s/(:)$port\\b/\\1${ports[$port]}/g" <<<"$segment")
        done
        n=$((n + 1))
        if ((background)); then
            listen=""
            if [[ $segment =~ --listen\ tcp:([^ ]*:)?([0-9]+) ]] && [[ ${BASH_REMATCH[2]} != 0 ]]; then
                listen=${BASH_REMATCH[2]}
                segment=${segment/tcp:${BASH_REMATCH[1]}$listen/tcp:${BASH_REMATCH[1]}0}
            fi
            eval "$segment" >"$work/$n.out" 2>"$work/$n.err" &
            pids+=($!)
            deadline=$((SECONDS + 20))
            until [[ -s $work/$n.out ]]; do
                kill -0 "${pids[-1]}" 2>/dev/null || fail "'$segment' ended: $(cat "$work/$n.err")"
                ((SECONDS < deadline)) || fail "'$segment' printed nothing within 20 s"
                sleep 0.05
            done
            first=$(head -n 1 "$work/$n.out")
            if [[ -n $listen ]]; then
                [[ $first =~ :([0-9]+)$ ]] || fail "'$segment' printed '$first', not its port"
                ports[$listen]=${BASH_REMATCH[1]}
            fi
        else
            status=0
            eval "timeout 60 $segment" >"$work/$n.out" 2>&1 || status=$?
            ((status == 0)) || fail "'$segment' exited $status: $(cat "$work/$n.out")"
        fi
    done
done
echo "the README's ${#commands[@]} real-line commands ran"
