#pragma once
// Checks a game record (one line of games_YYYYMMDD.jsonl) against the board
// rules the server plays by: start paths, take-off on a six, moves along the
// player's path, captures, arrivals, the turn order and the finishing order.
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace replay {

struct Verdict {
  bool ok = false;
  std::string game;  // "room 7 2026-12-16T10:00:00.000+00:00"
  std::string what;  // "ok", or the first event that breaks a rule and why
};

Verdict Check(const nlohmann::json& record);
// A line that is not a JSON object fails.
Verdict CheckLine(const std::string& line);

}  // namespace replay
