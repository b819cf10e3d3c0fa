#!/usr/bin/env bash
# Builds the benchmarks in Release, runs every one of them in rounds (each benchmark once a
# round, in random order; 12 rounds unless ROUNDS says more), runs the linkmon comparison, and
# prints one table: figure, goal, median of the per-round ratios, the spread between their
# quartiles, met or not.
#
#   scripts/bench.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build/release. ROUNDS (at least 12) sets the rounds, BENCH_FILTER a
# regular expression of the programs to run (e.g. 'link|spine'), LINKMON=0 skips the linkmon
# comparison. The table also goes to BUILD_DIR/bench-table.md, every program's full output to
# BUILD_DIR/bench-logs/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$root/build/release}
rounds=${ROUNDS:-12}
filter=${BENCH_FILTER:-.}
if ((rounds < 12)); then
  echo "bench: at least 12 rounds (ROUNDS=$rounds)" >&2
  exit 2
fi

cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLL_BUILD_TESTS=OFF \
  -DLL_BUILD_BENCH=ON >/dev/null
cmake --build "$build_dir" -j8 >/dev/null

logs="$build_dir/bench-logs"
mkdir -p "$logs"
rows=()
for program in "$build_dir"/bin/bench_*; do
  name=$(basename "$program")
  [[ -x "$program" && "$name" =~ $filter ]] || continue
  log="$logs/$name.txt"
  echo "bench: $name" >&2
  if grep -q "figure|" "$program"; then
    # A program of rounds (bench/common/Rounds.h): its figure lines go into the table.
    "$program" --rounds="$rounds" --quiet >"$log" 2>&1 || echo "bench: $name failed, see $log" >&2
    while IFS='|' read -r _ figure goal median low high count verdict; do
      rows+=("| $figure | $goal | $median | $low..$high ($count rounds) | $verdict |")
    done < <(grep '^figure|' "$log")
  else
    # The others run with the library's own interleaving; their lines stay in the log.
    "$program" --benchmark_repetitions="$rounds" --benchmark_enable_random_interleaving=true \
      --benchmark_report_aggregates_only=true >"$log" 2>&1 || echo "bench: $name failed, see $log" >&2
    while read -r line; do
      rows+=("| $name: ${line#median of } | see log | | | |")
    done < <(grep '^median of' "$log" || true)
  fi
done

if [[ "${LINKMON:-1}" != 0 && -x "$root/scripts/bench_linkmon.sh" && "linkmon" =~ $filter ]]; then
  echo "bench: linkmon against xxd" >&2
  log="$logs/linkmon.txt"
  if RUNS="$rounds" "$root/scripts/bench_linkmon.sh" "$build_dir" 64 >"$log" 2>&1; then
    # hyperfine's summary: "'linkmon' ran" then "X ± Y times faster than 'xxd'" (or the other
    # way round, when xxd is the faster).
    faster=$(grep -E 'times faster than' "$log" | head -1 || true)
    if [[ -n "$faster" ]]; then
      read -r median _ spread _ < <(echo "$faster" | grep -oE '[0-9.]+ ± [0-9.]+' | tr '±' ' ' | awk '{ print $1, "x", $2, "x" }')
      if [[ "$faster" == *linkmon* ]]; then
        median=$(awk -v m="$median" 'BEGIN { printf "%.3g", 1 / m }')
      fi
      verdict=$(awk -v m="$median" 'BEGIN { print (m >= 10 ? "met" : "not met") }')
      rows+=("| linkmon / xxd, 64 MiB to /dev/null (hyperfine mean ± sd) | >= 10x | $median | ± $spread ($rounds runs) | $verdict |")
    else
      rows+=("| linkmon / xxd, 64 MiB | >= 10x | see $log | | |")
    fi
  else
    rows+=("| linkmon / xxd, 64 MiB | >= 10x | failed, see $log | | |")
  fi
fi

table="$build_dir/bench-table.md"
{
  echo "| figure | goal | median | spread (p25..p75) | |"
  echo "|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
} | tee "$table"
