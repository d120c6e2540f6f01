#!/usr/bin/env bash
# Installs what is missing and builds everything into build/ (or $VEK_BUILD_DIR).
# Extra arguments are passed to cmake (for example -DVEK_SANITIZE=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh
dir=${VEK_BUILD_DIR:-build}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
ninja -C "$dir" -j"$(nproc)"
