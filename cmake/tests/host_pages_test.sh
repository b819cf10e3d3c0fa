#!/usr/bin/env bash
# Every host answers --version with "<name> (PrinterLink) <version>", and every man page renders
# with man -l without a warning.
#   host_pages_test.sh VERSION HOST... -- PAGE...
set -uo pipefail
version=$1
shift
failures=0
while [[ $# -gt 0 && $1 != -- ]]; do
    host=$1
    shift
    name=$(basename "$host")
    got=$("$host" --version 2>&1)
    if [[ "$got" != "$name (PrinterLink) $version" ]]; then
        echo "FAIL: $name --version printed '$got'"
        failures=$((failures + 1))
    fi
done
[[ $# -gt 0 ]] && shift
for page in "$@"; do
    warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
    if [[ $? -ne 0 || -n "$warnings" ]]; then
        echo "FAIL: man -l $page: $warnings"
        failures=$((failures + 1))
    elif ! MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null | grep -q "^NAME"; then
        echo "FAIL: man -l $page shows no NAME section"
        failures=$((failures + 1))
    fi
done
[[ $failures -eq 0 ]] && echo "host pages: versions and man pages as they should be"
exit $((failures != 0))
