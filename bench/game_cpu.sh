#!/usr/bin/env bash
# Server CPU per finished 4-player game under trusteeship, with the clients
# beating every 5 s of wall time as real clients do. Every table plays one game
# and the run ends when the last one is over, so the server's CPU from the
# first connection to the last result is set against whole games.
#   bench/game_cpu.sh [rooms] [bound-seconds]
# The game second is the smallest that keeps a 5 s beat well inside the
# server's heartbeat timeout of 20 game seconds (and the idle close of
# VANTOR_IDLE_SECONDS): 400 ms, so a game takes about 5 minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOMS=${1:-500}
BOUND=${2:-1200}
export VANTOR_SECOND_MS=${VANTOR_SECOND_MS:-400}
export GAME_LOAD_BEAT_MS=${GAME_LOAD_BEAT_MS:-5000}
export GAME_LOAD_GAMES=${GAME_LOAD_GAMES:-1}
export GAME_LOAD_RAMP_S=${GAME_LOAD_RAMP_S:-10}
export GAME_LOAD_STALL_S=${GAME_LOAD_STALL_S:-60}
export GAME_LOAD_DRAIN_S=${GAME_LOAD_DRAIN_S:-$BOUND}
exec bash bench/run_game_bench.sh "$ROOMS" "$BOUND" 4 created
