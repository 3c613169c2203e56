#!/usr/bin/env bash
# Stops the server started by start-test-mariadb.sh and removes its data.
# Usage: stop-test-mariadb.sh [pid]   (default: $VANTOR_TEST_DB_PID)
set -uo pipefail

PID=${1:-${VANTOR_TEST_DB_PID:-}}
DIR=${VANTOR_TEST_DB_DIR:-}
say() { echo "stop-test-mariadb: $*" >&2; }

if [ -z "$PID" ]; then
  say "no pid given and VANTOR_TEST_DB_PID is not set"
  exit 1
fi
# Only ever stop the server we started.
if kill -0 "$PID" 2>/dev/null; then
  if ! tr '\0' ' ' <"/proc/$PID/cmdline" 2>/dev/null | grep -q 'mariadbd'; then
    say "pid $PID is not a mariadbd process; left alone"
    exit 1
  fi
  kill -TERM "$PID"
  for _ in $(seq 1 300); do
    kill -0 "$PID" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$PID" 2>/dev/null; then
    say "mariadbd $PID did not stop within 30s; killing it"
    kill -KILL "$PID" 2>/dev/null || true
  fi
fi
case "$DIR" in
  */vantor-mariadb.*) rm -rf "$DIR" ;;
esac
exit 0
