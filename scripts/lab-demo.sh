#!/usr/bin/env bash
# The gateway's main job: a two-gateway lab on this machine (see lab/demo.py). `down` tears it down.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-up}" = up ]; then bash scripts/build.sh; fi
exec python3 lab/demo.py "${1:-up}"
