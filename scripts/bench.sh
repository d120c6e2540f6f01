#!/usr/bin/env bash
# Builds the gateway and runs the whole-tunnel lab benchmark (plain routing, OpenVPN over TCP and
# the gateway, side by side in the four-namespace lab). Needs root. Not part of the test command.
# Arguments go to bench/lab_bench.py (--rounds N, --seconds S, --out FILE).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
exec python3 bench/lab_bench.py --build "${VEK_BUILD_DIR:-build}" "$@"
