#!/usr/bin/env bash
# Times linkmon (mode 1, hex dumps) against xxd on the same large capture of mixed link packets,
# with its text written to /dev/null and to a file, and prints how many times faster linkmon
# is: the median of per-round ratios over ROUNDS rounds (default 12), each round timing both
# with hyperfine (Debian: hyperfine) in random order. Also checks that the text written to the
# file is the same as the text written to a pipe, and, for the sizes listed in known_text
# below, that it is byte for byte the text linkmon has always printed for that capture (its
# SHA-256, taken before linkmon and the plug-in were made faster).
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

# SHA-256 of the text for a capture of so many MiB, as the earlier implementation printed it.
declare -A known_text=(
  [1]=b080c5974495d6d03b1eafb8e19f99e1c1b0139ae7473142f693808df1523a66
  [16]=39d63314d49e6584a5e0801b9fda2dd5ff20e29dbd478196fe9b492d7ddc53ba
  [64]=ff6a4eb57721dc38aa1af19010c7684e2d6c99f5ebfac357b7557fc7c9643802
  [256]=5322efe18ab8cf3f2247b7801bba2ef8af6584555c0faead1881f21a5a777913
)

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
  if [[ -n "${known_text[$megabytes]:-}" ]] && command -v sha256sum >/dev/null; then
    digest=$(sha256sum <"$work/to_file.txt" | cut -d' ' -f1)
    if [[ "$digest" != "${known_text[$megabytes]}" ]]; then
      echo "bench_linkmon: the text of the $megabytes MiB capture is not the one linkmon has always printed" >&2
      exit 1
    fi
    printf '%4d MiB: the text is byte for byte what linkmon has always printed\n' "$megabytes"
  fi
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
    printf '%4d MiB, text to %-4s: linkmon %.1f ms, %sx as fast as xxd (median of %d rounds, p25..p75 %s..%s, min..max %s..%s; goal at least 10x)\n' \
      "$megabytes" "$where" "$(awk -v t="${times[$((n / 2))]}" 'BEGIN { print t * 1000 }')" "${sorted[$((n / 2))]}" \
      "$n" "${sorted[$((n / 4))]}" "${sorted[$((3 * n / 4))]}" "${sorted[0]}" "${sorted[$((n - 1))]}"
  done
done
