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
    while IFS='|' read -r _ figure goal median low high count verdict; do
      rows+=("| $figure | $goal | $median | $low..$high ($count rounds) | $verdict |")
    done < <(grep '^figure|' "$log" || true)
  fi
done

if [[ "${LINKMON:-1}" != 0 && -x "$root/scripts/bench_linkmon.sh" && "linkmon" =~ $filter ]]; then
  echo "bench: linkmon against xxd" >&2
  log="$logs/linkmon.txt"
  if ROUNDS="$rounds" "$root/scripts/bench_linkmon.sh" "$build_dir" 64 >"$log" 2>&1; then
    # "  64 MiB, text to null: linkmon 63.6 ms, 10.5x as fast as xxd (median of 12 rounds,
    # p25..p75 9.8..10.9, min..max ...)", one line for /dev/null and one for a file.
    while read -r line; do
      where=$(echo "$line" | sed -E 's/.*text to ([a-z]+).*/\1/')
      median=$(echo "$line" | sed -E 's/.* ([0-9.]+)x as fast.*/\1/')
      spread=$(echo "$line" | sed -E 's/.*p25\.\.p75 ([0-9.]+\.\.[0-9.]+).*/\1/')
      count=$(echo "$line" | sed -E 's/.*median of ([0-9]+) rounds.*/\1/')
      [[ $where == null ]] && where=/dev/null || where="a file"
      verdict=$(awk -v m="$median" 'BEGIN { print (m >= 10 ? "met" : "not met") }')
      rows+=("| linkmon / xxd, 64 MiB, text to $where (rate) | >= 10x | $median | $spread ($count rounds) | $verdict |")
    done < <(grep -E 'MiB, text to .* as fast as xxd' "$log")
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
