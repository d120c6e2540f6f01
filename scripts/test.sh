#!/usr/bin/env bash
# Runs every test: unit tests, console tests and lab tests (root and network namespaces needed for
# the lab). Installs and builds what is missing first. Arguments are passed to ctest.
#
#   scripts/test.sh --sanitize [ctest args]   the same under AddressSanitizer and
#       UndefinedBehaviorSanitizer, built in build-asan/ (or $VEK_BUILD_DIR); any sanitizer report
#       fails the test that raised it. For example: scripts/test.sh --sanitize -L unit
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--sanitize" ]; then
  shift
  export VEK_BUILD_DIR=${VEK_BUILD_DIR:-build-asan}
  export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # Benchmarks are not run here, so they are not built.
  bash scripts/build.sh -DVEK_SANITIZE=ON -DVEK_BENCH=OFF
else
  bash scripts/build.sh
fi
cd "${VEK_BUILD_DIR:-build}"
ctest --output-on-failure -j2 "$@"
