#!/usr/bin/env bash
# Times linkmon (mode 1, hex dumps) against xxd on the same large capture of mixed link packets,
# with its text written to /dev/null and to a file, and prints how many times faster linkmon
# is: the median of per-round ratios over ROUNDS rounds (default 12), each round timing both
# with hyperfine (Debian: hyperfine) in random order. Also checks that the text written to the
# file is the same as the text written to a pipe.
#
#   scripts/bench_linkmon.sh [BUILD_DIR] [MEGABYTES...]
#
# BUILD_DIR defaults to build/default (a Release or RelWithDebInfo build with the benchmarks
# on); MEGABYTES, the capture sizes, to 64 (give 1 16 64 256 to see the cost grow).
set -euo pipefail

build_dir=${1:-build/default}
shift || true
sizes=("$@")
[[ ${#sizes[@]} -eq 0 ]] && sizes=(64)
rounds=${ROUNDS:-12}
linkmon="$build_dir/bin/linkmon"
writer="$build_dir/bin/bench_translator"

for tool in "$linkmon" "$writer"; do
  if [[ ! -x "$tool" ]]; then
    echo "bench_linkmon: $tool is missing; build linkmon and bench_translator in $build_dir first" >&2
    exit 2
  fi
done
for tool in xxd hyperfine; do
  if ! command -v "$tool" >/dev/null; then
    echo "bench_linkmon: $tool is missing (apt-get install $tool)" >&2
    exit 2
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The median time in seconds of three runs of a command, its output going to $2.
median_of() {  # median_of OUTPUT COMMAND...
  local output=$1; shift
  hyperfine --shell=none --runs 3 --output="$output" --export-csv "$work/t.csv" "$*" >/dev/null 2>&1
  awk -F, 'NR == 2 { print $4 }' "$work/t.csv"
}

for megabytes in "${sizes[@]}"; do
  capture="$work/capture.cap"
  "$writer" --write-capture "$capture" "$megabytes"
  "$linkmon" "$capture" >"$work/to_file.txt"
  "$linkmon" "$capture" | cat >"$work/to_pipe.txt"
  cmp -s "$work/to_file.txt" "$work/to_pipe.txt" || { echo "bench_linkmon: the text differs between a file and a pipe" >&2; exit 1; }
  for where in null file; do
    output=null
    [[ $where == file ]] && output="$work/out.txt"
    ratios=()
    linkmon_times=()
    for ((r = 0; r < rounds; r++)); do
      if ((RANDOM % 2)); then
        l=$(median_of "$output" "$linkmon" "$capture"); x=$(median_of "$output" xxd "$capture")
      else
        x=$(median_of "$output" xxd "$capture"); l=$(median_of "$output" "$linkmon" "$capture")
      fi
      ratios+=("$(awk -v l="$l" -v x="$x" 'BEGIN { printf "%.3f", x / l }')")
      linkmon_times+=("$l")
    done
    sorted=($(printf '%s\n' "${ratios[@]}" | sort -g))
    times=($(printf '%s\n' "${linkmon_times[@]}" | sort -g))
    n=${#sorted[@]}
    printf '%4d MiB, text to %-4s: linkmon %.1f ms, %sx as fast as xxd (median of %d rounds, %s..%s; goal at least 10x)\n' \
      "$megabytes" "$where" "$(awk -v t="${times[$((n / 2))]}" 'BEGIN { print t * 1000 }')" "${sorted[$((n / 2))]}" \
      "$n" "${sorted[0]}" "${sorted[$((n - 1))]}"
  done
done
