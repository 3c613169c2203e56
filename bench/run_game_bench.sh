#!/usr/bin/env bash
# Whole games under load: created rooms, then matchmaking, each against a
# fresh game server with a 2 ms game second and a local wallet sink that
# counts the wallet calls. Loopback only; bounded.
#   bench/run_game_bench.sh [rooms-in-flight] [seconds] [players-per-room] [modes]
#   e.g. bench/run_game_bench.sh 1000 30 2 "created matched"
# VANTOR_SECOND_MS (default 2) sets the game second; the clients beat every
# 5 game seconds unless GAME_LOAD_BEAT_MS says otherwise. The other GAME_LOAD_*
# variables of bench/game_load.cpp (games per table, hand play, ramp, stall
# and drain limits) pass through; bench/game_cpu.sh and bench/capacity.sh set
# them for the two standard runs.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOMS=${1:-1000}
SECS=${2:-30}
PLAYERS=${3:-2}
MODES=${4:-created matched}
SECOND_MS=${VANTOR_SECOND_MS:-2}
# Clients beat every 5 game seconds, a quarter of the server's heartbeat timeout.
export GAME_LOAD_BEAT_MS=${GAME_LOAD_BEAT_MS:-$((5 * SECOND_MS))}
B=build
# VANTOR_BIN runs another build of the server (a copy of main's, for a before and after).
SERVER=$(realpath "${VANTOR_BIN:-Bin/Server/Vantor}")
ulimit -n "$(ulimit -Hn)"
for f in "$SERVER" "$B/bench/game_load"; do
  [ -x "$f" ] || { echo "missing $f: build first" >&2; exit 1; }
done

spid= kpid= tmp=
cleanup() {
  [ -n "$spid" ] && kill -KILL "$spid" 2>/dev/null || true
  [ -n "$kpid" ] && kill -TERM "$kpid" 2>/dev/null || true
  [ -n "$tmp" ] && rm -rf "$tmp"
  spid= kpid= tmp=
}
trap cleanup EXIT

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
sink_count() {  # "<wallet> <broadcast>": calls the sink has answered so far
  python3 -c 'import sys,urllib.request;w=urllib.request.urlopen("http://127.0.0.1:%s/count"%sys.argv[1],timeout=5).read().decode().split();print(w[1],w[3])' "$1"
}
wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

for mode in $MODES; do
  tmp=$(mktemp -d)
  mkdir -p "$tmp/Bin/Server" "$tmp/Bin/Config" "$tmp/Bin/Log"
  cp -r Bin/Scp "$tmp/Bin/"
  port=$(free_port)
  sport=$(free_port)
  closed=$(free_port)  # nothing listens there: the database stays unreachable
  printf 'WEBPort = 127.0.0.1:%s\nGMPort = 0\nDBHost = 127.0.0.1\nDBPort = %s\nBaseURL = http://127.0.0.1:%s/\n' \
    "$port" "$closed" "$sport" >"$tmp/Bin/Config/dev.conf"
  "$B/bench/game_load" sink "$sport" $((SECS + 300)) >"$tmp/sink.txt" &
  kpid=$!
  wait_port "$sport" || { echo "wallet sink did not start" >&2; exit 1; }
  (cd "$tmp/Bin/Server" && VANTOR_SECOND_MS=$SECOND_MS \
    VANTOR_WALLET_URL="http://127.0.0.1:$sport/api/inner/operatingWallet" \
    VANTOR_WALLET_SECRET=bench-secret-0123456789 \
    exec "$SERVER" >/dev/null 2>&1) &
  spid=$!
  wait_port "$port" || { echo "game server did not start" >&2; exit 1; }
  echo "== $mode: $ROOMS rooms of $PLAYERS in flight, ${SECS} s, game second ${SECOND_MS} ms, descriptors $(ulimit -n) per process"
  "$B/bench/game_load" "$port" "$mode" "$ROOMS" "$PLAYERS" "$SECS" "$spid" | tee "$tmp/load.txt"
  # The server calls the wallet from a queue of its own: wait until it is drained.
  t0=$(date +%s.%N)
  last=
  for _ in $(seq 1 120); do
    now=$(sink_count "$sport")
    [ "$now" = "$last" ] && break
    last=$now
    sleep 1
  done
  lag=$(python3 -c "import time;print('%.0f' % (time.time()-$t0))")
  games=$(awk '/games finished in total/{print $NF}' "$tmp/load.txt")
  python3 -c "import sys;w,b=map(int,sys.argv[1].split());g=int(sys.argv[2]);print('wallet calls: %d for %d games: %.2f per game; chat-room broadcasts %.2f per game (queue drained within %s s of the end)'%(w,g,w/max(g,1),b/max(g,1),sys.argv[3]))" \
    "$last" "$games" "$lag"
  kill -TERM "$spid"; wait "$spid" || true; spid=
  kill -TERM "$kpid"; wait "$kpid" || true; kpid=
  cat "$tmp/sink.txt"
  rm -rf "$tmp"; tmp=
done
