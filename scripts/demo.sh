#!/usr/bin/env bash
# The main job: builds, then runs the controller host linkctl against the embedded simulated
# printer on a scenario that shows the link at work, and renders the capture of the link with
# the monitoring host linkmon.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >&2
cmake --preset default >/dev/null
cmake --build --preset default --target linkctl linkmon FrameScribe >/dev/null
capture=${CAPTURE:-build/demo.pcapng}
build/default/bin/linkctl --script scripts/demo.lnk --capture "$capture"
echo
echo "== The capture of the link, packet by packet, as the monitoring plug-in renders it"
build/default/bin/linkmon "$capture"
echo
echo "== What the capture says about the link"
build/default/bin/linkmon --summary "$capture"
