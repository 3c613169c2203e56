#!/usr/bin/env bash
# Heartbeat round trips over many held connections: the game server against a
# bare WebSocket echo server on the same machine. Loopback only; bounded.
#   bench/run_ws_bench.sh [held-connections] [seconds] [active-connections]
set -euo pipefail
cd "$(dirname "$0")/.."
HELD=${1:-10000}
SECS=${2:-10}
ACTIVE=${3:-200}
B=build
ulimit -n "$(ulimit -Hn)"
tmp=$(mktemp -d)
trap 'kill ${spid:-} ${epid:-} 2>/dev/null || true; rm -rf "$tmp"' EXIT
mkdir -p "$tmp/Bin/Server" "$tmp/Bin/Config" "$tmp/Bin/Log"
cp -r Bin/Scp "$tmp/Bin/"
port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
printf 'WEBPort = 127.0.0.1:%s\nGMPort = 0\nDBHost = 127.0.0.1\nDBPort = 1\n' "$port" > "$tmp/Bin/Config/dev.conf"
(cd "$tmp/Bin/Server" && exec "$OLDPWD/Bin/Server/Vantor" >/dev/null 2>&1) &
spid=$!
sleep 1
echo "== game server (/ping heartbeat)"
"$B/bench/ws_load" "$port" "$HELD" "$SECS" "$ACTIVE" | tee "$tmp/game.txt"
kill -TERM $spid; wait $spid || true; spid=
eport=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
"$B/bench/echo_server" "$eport" $((SECS + 90)) &
epid=$!
sleep 0.5
echo "== bare echo server"
"$B/bench/ws_load" "$eport" "$HELD" "$SECS" "$ACTIVE" | tee "$tmp/echo.txt"
kill $epid 2>/dev/null || true; epid=
g=$(awk '/round trips/{print $5}' "$tmp/game.txt")
e=$(awk '/round trips/{print $5}' "$tmp/echo.txt")
python3 -c "print('ratio game/echo: %.2f' % ($g/$e))"
