#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the unit and
# end-to-end suites, the end-to-end suite again on a build with
# AddressSanitizer and UndefinedBehaviorSanitizer and once more on a build
# with ThreadSanitizer, the database tests against a throw-away MariaDB server
# on loopback, and the browser page played in headless Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
# The browser test's packages, pinned by tests/browser/package-lock.json.
(cd tests/browser && npm ci --no-audit --no-fund)
bash scripts/build.sh -DVANTOR_TESTS=ON -DVANTOR_BENCH=ON
BUILD_DIR=build-asan BUILD_TYPE=Debug TARGETS="Vantor vantor_e2e" bash scripts/build.sh -DVANTOR_SANITIZE=ON -DVANTOR_BENCH=OFF \
  -DVANTOR_BIN_DIR="$PWD/build-asan/bin"
BUILD_DIR=build-tsan BUILD_TYPE=RelWithDebInfo TARGETS="Vantor vantor_e2e" bash scripts/build.sh -DVANTOR_TSAN=ON \
  -DVANTOR_BENCH=OFF -DVANTOR_BIN_DIR="$PWD/build-tsan/bin"

eval "$(bash scripts/start-test-mariadb.sh)"
trap 'bash scripts/stop-test-mariadb.sh "${VANTOR_TEST_DB_PID:-}" "${VANTOR_TEST_DB_DIR:-}"' EXIT

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
echo "== end-to-end suite under AddressSanitizer and UndefinedBehaviorSanitizer"
ctest --test-dir build-asan -L e2e --output-on-failure -j2
echo "== end-to-end suite under ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir build-tsan -L e2e --output-on-failure -j2
echo "== every test"
ctest --test-dir build --output-on-failure -j2
