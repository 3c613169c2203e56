#!/usr/bin/env bash
# The capacity run: the real one-second game, 4,500 four-player rooms in
# flight (18,000 connections), every table plays one game to its end. The
# first player of every table plays by hand and the load client measures the
# time from its throw, take-off or move to the room's answer reaching it, and
# from the start order to every player hearing it; the other three are under
# trusteeship. Clients beat every 5 s. Load client and server are two
# processes with a descriptor limit each (the hard limit, 20,000 here).
#   bench/capacity.sh [rooms] [bound-seconds]
# A game takes about 13 minutes of wall time; the tables start over 60 s.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOMS=${1:-4500}
BOUND=${2:-1800}
need=$((ROOMS * 4 + 100))
if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt "$need" ]; then
  echo "capacity: $ROOMS rooms need $need descriptors per process, the hard limit is $(ulimit -Hn)" >&2
  exit 1
fi
export VANTOR_SECOND_MS=${VANTOR_SECOND_MS:-1000}
export GAME_LOAD_BEAT_MS=${GAME_LOAD_BEAT_MS:-5000}
export GAME_LOAD_GAMES=${GAME_LOAD_GAMES:-1}
export GAME_LOAD_HAND=${GAME_LOAD_HAND:-1}
export GAME_LOAD_RAMP_S=${GAME_LOAD_RAMP_S:-60}
export GAME_LOAD_STALL_S=${GAME_LOAD_STALL_S:-120}
export GAME_LOAD_DRAIN_S=${GAME_LOAD_DRAIN_S:-$BOUND}
exec bash bench/run_game_bench.sh "$ROOMS" "$BOUND" 4 created
