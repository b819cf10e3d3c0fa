#!/usr/bin/env bash
# Builds everything and runs every test (unit, end to end, the hosts) once.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
cmake --preset default
cmake --build --preset default
ctest --preset default
