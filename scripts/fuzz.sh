#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) into build-fuzz/ and runs each for SECONDS
# (default 60), starting from the seed corpus in fuzz/corpus/<target>. New
# inputs go to build-fuzz/corpus/<target>, crashes to build-fuzz/crashes/.
# Ends non-zero when a target crashed or a sanitizer reported.
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-60}
shift || true
TARGETS_RUN=("$@")
[ ${#TARGETS_RUN[@]} -gt 0 ] || TARGETS_RUN=(fuzz_config fuzz_csv fuzz_dispatch fuzz_http)
bash scripts/install-deps.sh --fuzz
CC=clang CXX=clang++ BUILD_DIR=build-fuzz BUILD_TYPE=RelWithDebInfo TARGETS="${TARGETS_RUN[*]}" \
  bash scripts/build.sh -DVANTOR_FUZZ=ON -DVANTOR_TESTS=OFF -DVANTOR_BENCH=OFF
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p build-fuzz/crashes
status=0
for t in "${TARGETS_RUN[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  log="build-fuzz/$t.log"
  echo "== $t for ${SECONDS_EACH}s"
  if ! "build-fuzz/fuzz/$t" -max_total_time="$SECONDS_EACH" -print_final_stats=1 -timeout=10 -rss_limit_mb=4096 \
      -artifact_prefix="build-fuzz/crashes/$t-" "build-fuzz/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1; then
    status=1
    echo "   FOUND A FAULT: see $log and build-fuzz/crashes/"
  fi
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  cov=$(grep -E '^#[0-9]+' "$log" | grep -o 'cov: [0-9]*' | tail -1 || true)
  ft=$(grep -E '^#[0-9]+' "$log" | grep -o 'ft: [0-9]*' | tail -1 || true)
  echo "   executions: $execs  ${cov:-cov: ?}  ${ft:-ft: ?}"
done
exit $status
