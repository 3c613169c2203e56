#!/usr/bin/env bash
# Starts a throw-away MariaDB server for the tests: data in a fresh temporary
# directory, listening on 127.0.0.1 only, on a free port, with the user
# vantor (password vantor_test) owning the database vantor_test.
#
# Prints the connection as export lines, so the caller does
#   eval "$(scripts/start-test-mariadb.sh)"
# and later
#   scripts/stop-test-mariadb.sh
# Everything else goes to standard error.
set -euo pipefail

WAIT_SECONDS=60
DB_USER=vantor
DB_PASSWORD=vantor_test
DB_NAME=vantor_test

say() { echo "start-test-mariadb: $*" >&2; }

for tool in mariadb-install-db mariadbd mariadb-admin mariadb; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
    say "$tool not found (install mariadb-server)"
    exit 1
  fi
done
MARIADBD=$(command -v mariadbd || echo /usr/sbin/mariadbd)

DIR=$(mktemp -d "${TMPDIR:-/tmp}/vantor-mariadb.XXXXXX")
SOCKET="$DIR/mysqld.sock"
LOG="$DIR/mariadb.log"
PID=""

cleanup_on_failure() {
  if [ -n "$PID" ] && kill -0 "$PID" 2>/dev/null; then
    kill -TERM "$PID" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$PID" 2>/dev/null || true
  fi
  [ -f "$LOG" ] && tail -n 20 "$LOG" >&2 || true
  rm -rf "$DIR"
}
trap 'cleanup_on_failure' ERR

free_port() {
  if command -v python3 >/dev/null 2>&1; then
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
    return
  fi
  # Without python: the first port in a random window that refuses a connection.
  local base=$((20000 + RANDOM % 20000)) p
  for p in $(seq "$base" $((base + 200))); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  return 1
}

say "installing a data directory in $DIR"
mariadb-install-db --no-defaults --user=root --datadir="$DIR/data" \
  --auth-root-authentication-method=normal --skip-test-db >"$LOG" 2>&1

PORT=$(free_port)
say "starting mariadbd on 127.0.0.1:$PORT"
# No output may reach our standard output: a caller reading it through $(...)
# would otherwise wait for the server to exit.
setsid "$MARIADBD" --no-defaults --user=root --datadir="$DIR/data" --socket="$SOCKET" \
  --port="$PORT" --bind-address=127.0.0.1 --skip-name-resolve --pid-file="$DIR/mysqld.pid" \
  --log-error="$LOG" </dev/null >>"$LOG" 2>&1 &
PID=$!

deadline=$((SECONDS + WAIT_SECONDS))
until mariadb-admin --no-defaults --socket="$SOCKET" -uroot --connect-timeout=2 ping >/dev/null 2>&1; do
  if ! kill -0 "$PID" 2>/dev/null; then
    say "mariadbd exited during start-up"
    false
  fi
  if [ "$SECONDS" -ge "$deadline" ]; then
    say "mariadbd did not answer within ${WAIT_SECONDS}s"
    false
  fi
  sleep 0.2
done

# Tests that run at the same time each work in a database of their own,
# named after the test database (vantor_test_...).
DB_PATTERN="${DB_NAME//_/\\_}\\_%"

# Anonymous accounts would shadow vantor@localhost; the test server needs none.
mariadb --no-defaults --socket="$SOCKET" -uroot <<SQL
DROP USER IF EXISTS ''@'localhost';
DROP USER IF EXISTS ''@'$(hostname)';
CREATE DATABASE IF NOT EXISTS \`$DB_NAME\`;
CREATE USER '$DB_USER'@'127.0.0.1' IDENTIFIED BY '$DB_PASSWORD';
CREATE USER '$DB_USER'@'localhost' IDENTIFIED BY '$DB_PASSWORD';
GRANT ALL PRIVILEGES ON \`$DB_NAME\`.* TO '$DB_USER'@'127.0.0.1';
GRANT ALL PRIVILEGES ON \`$DB_NAME\`.* TO '$DB_USER'@'localhost';
GRANT ALL PRIVILEGES ON \`$DB_PATTERN\`.* TO '$DB_USER'@'127.0.0.1';
GRANT ALL PRIVILEGES ON \`$DB_PATTERN\`.* TO '$DB_USER'@'localhost';
FLUSH PRIVILEGES;
SQL

# Check the account the tests will use, over TCP as they will.
mariadb --no-defaults --protocol=TCP -h127.0.0.1 -P"$PORT" -u"$DB_USER" -p"$DB_PASSWORD" "$DB_NAME" \
  -e 'SELECT 1' >/dev/null

trap - ERR
say "ready (pid $PID)"
echo "export VANTOR_TEST_DB_HOST=127.0.0.1 VANTOR_TEST_DB_PORT=$PORT VANTOR_TEST_DB_USER=$DB_USER" \
  "VANTOR_TEST_DB_PASSWORD=$DB_PASSWORD VANTOR_TEST_DB_NAME=$DB_NAME VANTOR_TEST_DB_PID=$PID" \
  "VANTOR_TEST_DB_DIR=$DIR"
