#!/usr/bin/env bash
# The main job: builds, then runs the controller host linkctl against the embedded simulated
# printer on a scenario that shows the link at work, and renders the capture of the link with
# the monitoring host linkmon. It needs only a compiler, CMake, Ninja and CLI11
# (scripts/install-deps.sh demo), and builds in build/demo without the tests and benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh demo >&2
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLL_BUILD_TESTS=OFF -DLL_BUILD_BENCH=OFF >/dev/null
cmake --build build/demo --target linkctl linkmon FrameScribe >/dev/null
capture=${CAPTURE:-build/demo.pcapng}
build/demo/bin/linkctl --script scripts/demo.lnk --capture "$capture"
echo
echo "== The capture of the link, packet by packet, as the monitoring plug-in renders it"
build/demo/bin/linkmon "$capture"
echo
echo "== What the capture says about the link"
build/demo/bin/linkmon --summary "$capture"
