#!/usr/bin/env bash
# Runs the unit and end-to-end suites again and again, each test in its own
# process as CTest runs it, and reports every run that did not pass: a
# failure, a timeout, or a crash after the test itself passed (a segmentation
# fault at exit shows as SEGFAULT or "Child aborted").
#
#   bash scripts/repeat-tests.sh [ROUNDS] [LABEL...]
#
# ROUNDS defaults to 20 and the labels to "unit e2e". BUILD_DIR (default
# build) is a tree built with -DVANTOR_TESTS=ON; JOBS (default 2) tests run at
# once. Not part of scripts/test.sh: it is for hunting rare failures.
set -uo pipefail
cd "$(dirname "$0")/.."
ROUNDS=${1:-20}
shift || true
LABELS=("$@")
[ ${#LABELS[@]} -eq 0 ] && LABELS=(unit e2e)
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-2}
LOG_DIR=$(mktemp -d "${TMPDIR:-/tmp}/vantor-repeat.XXXXXX")

bad=0
for label in "${LABELS[@]}"; do
  total=$(ctest --test-dir "$BUILD_DIR" -L "^${label}\$" -N | sed -n 's/^Total Tests: //p')
  failed=0
  start=$(date +%s)
  for ((round = 1; round <= ROUNDS; round++)); do
    out="$LOG_DIR/$label-$round.log"
    ctest --test-dir "$BUILD_DIR" -L "^${label}\$" -j"$JOBS" --output-on-failure >"$out" 2>&1
    # "  12 - unit.Suite.Case (SEGFAULT)" lines of CTest's closing list.
    fails=$(sed -n '/The following tests FAILED:/,$p' "$out" | grep -E '^[[:space:]]+[0-9]+ - ' || true)
    if [ -n "$fails" ]; then
      failed=$((failed + $(printf '%s\n' "$fails" | wc -l)))
      printf '%s round %d:\n%s\n  (output: %s)\n' "$label" "$round" "$fails" "$out"
    else
      rm -f "$out"
    fi
  done
  echo "== $label: $ROUNDS rounds of ${total:-?} tests, $failed failed runs, $(($(date +%s) - start)) s"
  [ "$failed" -gt 0 ] && bad=1
done
[ "$bad" -eq 0 ] && rmdir "$LOG_DIR" 2>/dev/null
exit "$bad"
