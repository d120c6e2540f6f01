#!/usr/bin/env bash
# Runs every test: unit tests, console tests and lab tests (root and network namespaces needed for
# the lab). Installs and builds what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd "${VEK_BUILD_DIR:-build}"
ctest --output-on-failure -j2 "$@"
