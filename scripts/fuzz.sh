#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer) into
# build-fuzz/ (or $VEK_FUZZ_BUILD_DIR) and runs each for the given seconds (default 60) from its
# seed corpus fuzz/corpus/<target>/, printing the executions per target. Inputs the run discovers
# go to a scratch directory, so the repository keeps only its seeds; an input that makes a target
# fail is written to build-fuzz/artifacts/<target>/ (move it to fuzz/regressions/<target>/ once fixed,
# where the unit tests replay it). Exits non-zero when any target failed.
#   scripts/fuzz.sh [seconds] [target...]     targets: frame_reader dispatch vos_lrp config
#                                             ratchet_text radix64_addchain blacklist audit
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(frame_reader dispatch vos_lrp config ratchet_text radix64_addchain blacklist audit)
dir=${VEK_FUZZ_BUILD_DIR:-build-fuzz}
root=$PWD

bash scripts/install.sh
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEK_FUZZ=ON \
  -DVEK_TESTS=OFF -DVEK_BENCH=OFF >/dev/null
ninja -C "$dir" -j"$(nproc)" "${targets[@]/#/fuzz_}"

scratch=$(mktemp -d /tmp/vek-fuzz-run-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
# Any sanitizer report ends the input's run with a failure.
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=0
total=0
for t in "${targets[@]}"; do
  mkdir -p "$scratch/$t" "$dir/artifacts/$t"
  log="$scratch/$t.log"
  status=ok
  # The scratch directory comes first: libFuzzer adds what it finds to the first corpus only.
  # -close_fd_mask=3 silences the gateway's own output; libFuzzer's and the sanitizers' reports
  # still reach the log. Paths are absolute: the targets work in a temporary directory of their own.
  if ! "$root/$dir/fuzz_$t" -max_total_time="$seconds" -timeout=30 -close_fd_mask=3 -print_final_stats=1 \
      -artifact_prefix="$root/$dir/artifacts/$t/" "$scratch/$t" "$root/fuzz/corpus/$t" >"$log" 2>&1; then
    status=FAILED
    failed=1
    grep -E 'ERROR|SUMMARY|invariant|artifact|#[0-9]+ 0x' "$log" | head -40 || true
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  execs=${execs:-0}
  total=$((total + execs))
  printf '%-24s %10s executions  %s\n' "fuzz_$t" "$execs" "$status"
done
printf '%-24s %10s executions\n' total "$total"
exit $failed
