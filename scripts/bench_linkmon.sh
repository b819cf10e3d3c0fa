#!/usr/bin/env bash
# Times linkmon (mode 1, hex dumps, 64-byte chunks) against xxd on the same large capture of
# mixed link packets, and prints how many times faster linkmon is.
#
#   scripts/bench_linkmon.sh [BUILD_DIR] [MEGABYTES]
#
# BUILD_DIR defaults to build/default (configure it with the "default" preset; a Release or
# RelWithDebInfo build with the benchmarks on); MEGABYTES, the capture's size, to 64. Uses
# hyperfine when it is installed (apt-get install hyperfine), else a loop timed with date.
set -euo pipefail

build_dir=${1:-build/default}
megabytes=${2:-64}
runs=${RUNS:-5}
linkmon="$build_dir/bin/linkmon"
writer="$build_dir/bin/bench_translator"

for tool in "$linkmon" "$writer"; do
  if [[ ! -x "$tool" ]]; then
    echo "bench_linkmon: $tool is missing; build linkmon and bench_translator in $build_dir first" >&2
    exit 2
  fi
done
if ! command -v xxd >/dev/null; then
  echo "bench_linkmon: xxd is missing (apt-get install xxd)" >&2
  exit 2
fi

capture=$(mktemp --suffix=.cap)
trap 'rm -f "$capture"' EXIT
"$writer" --write-capture "$capture" "$megabytes"
echo "capture: $megabytes MiB of mixed packets"

if command -v hyperfine >/dev/null; then
  # hyperfine sends the commands' output to /dev/null and prints the ratio in its summary.
  hyperfine --shell=none --warmup 1 --runs "$runs" \
    --command-name linkmon "$linkmon $capture" \
    --command-name xxd "xxd $capture"
  exit 0
fi

# Without hyperfine: the best of $runs runs of each, in milliseconds.
best_of() {
  local best=
  for ((i = 0; i < runs; i++)); do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    local ms=$(((end - start) / 1000000))
    if [[ -z "$best" || $ms -lt $best ]]; then best=$ms; fi
  done
  echo "$best"
}
linkmon_ms=$(best_of "$linkmon" "$capture")
xxd_ms=$(best_of xxd "$capture")
echo "linkmon: $linkmon_ms ms, xxd: $xxd_ms ms (best of $runs)"
awk -v l="$linkmon_ms" -v x="$xxd_ms" 'BEGIN { if (l < 1) l = 1; printf "linkmon ran %.1f times as fast as xxd\n", x / l }'
