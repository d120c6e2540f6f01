#!/usr/bin/env bash
# A bounded soak of the lab (default 10 minutes), against the sanitized build: see lab/soak.py.
set -euo pipefail
cd "$(dirname "$0")/.."
VEK_BUILD_DIR=build-asan bash scripts/build.sh -DVEK_SANITIZE=ON -DVEK_BENCH=OFF
export VEK_BUILD="$PWD/build-asan"
# A small quarantine keeps the sanitizer's own memory from hiding the gateway's in the RSS samples.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:quarantine_size_mb=16:allocator_release_to_os_interval_ms=1000 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
exec python3 lab/soak.py "${1:-10}"
