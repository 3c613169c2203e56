#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the unit and
# end-to-end suites, the end-to-end suite again against a server built with
# AddressSanitizer and UndefinedBehaviorSanitizer and once more against one
# built with ThreadSanitizer, the database tests against a throw-away MariaDB
# server on loopback, and the browser page played in headless Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
# The browser test's packages, pinned by tests/browser/package-lock.json.
(cd tests/browser && npm ci --no-audit --no-fund)
# Debug information is kept to line tables here (-g1): every backtrace and
# sanitizer report still names the file and line, and the builds take about
# a third less time. The benchmarks are not run by the tests and are left to
# the default build (scripts/build.sh without arguments).
bash scripts/build.sh -DVANTOR_TESTS=ON -DVANTOR_BENCH=OFF -DVANTOR_UNITY=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
# The sanitizer builds hold the server alone: the end-to-end suite built above
# runs against each of them (VANTOR_TEST_SERVER names the server it starts;
# VANTOR_TEST_SANITIZED leaves out the memory bounds, which a sanitizer's
# allocator does not keep).
BUILD_DIR=build-asan BUILD_TYPE=Debug TARGETS=Vantor bash scripts/build.sh -DVANTOR_SANITIZE=ON \
  -DVANTOR_TESTS=OFF -DVANTOR_BENCH=OFF -DVANTOR_UNITY=ON -DVANTOR_BIN_DIR="$PWD/build-asan/bin" \
  -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DCMAKE_C_FLAGS_DEBUG="-g1"
# The ThreadSanitizer server keeps full debug information: at -O2 its reports
# name inlined frames only with it.
BUILD_DIR=build-tsan BUILD_TYPE=RelWithDebInfo TARGETS=Vantor bash scripts/build.sh -DVANTOR_TSAN=ON \
  -DVANTOR_TESTS=OFF -DVANTOR_BENCH=OFF -DVANTOR_UNITY=ON -DVANTOR_BIN_DIR="$PWD/build-tsan/bin"

eval "$(bash scripts/start-test-mariadb.sh)"
trap 'bash scripts/stop-test-mariadb.sh "${VANTOR_TEST_DB_PID:-}" "${VANTOR_TEST_DB_DIR:-}"' EXIT

echo "== end-to-end suite against the server under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  VANTOR_TEST_SERVER="$PWD/build-asan/bin/Vantor" VANTOR_TEST_SANITIZED=1 ctest --test-dir build -L e2e --output-on-failure -j2
echo "== end-to-end suite against the server under ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  VANTOR_TEST_SERVER="$PWD/build-tsan/bin/Vantor" VANTOR_TEST_SANITIZED=1 ctest --test-dir build -L e2e --output-on-failure -j2
echo "== every test"
ctest --test-dir build --output-on-failure -j2
