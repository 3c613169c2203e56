// vantor_replay [file]: checks every game record of a record file (or of
// standard input) against the board rules and prints one line per game,
// "ok" or the first event that breaks a rule. Exit status 1 when any game
// fails, 2 when the file cannot be read.
#include <fstream>
#include <iostream>
#include <string>

#include "Base/Log/Log.h"
#include "Replay.h"

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help"))) {
    std::cerr << "usage: vantor_replay [games_YYYYMMDD.jsonl]   (no file: one record per line on standard input)\n";
    return 2;
  }
  // The board code logs as it does in the server; here only the verdicts count.
  Log::logger().set_level(spdlog::level::off);
  std::ifstream file;
  if (argc == 2) {
    file.open(argv[1]);
    if (!file) {
      std::cerr << "cannot read " << argv[1] << "\n";
      return 2;
    }
  }
  std::istream& in = argc == 2 ? static_cast<std::istream&>(file) : std::cin;
  bool allOk = true;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    replay::Verdict v = replay::CheckLine(line);
    allOk = allOk && v.ok;
    std::cout << "line " << n << ": " << v.game << ": " << v.what << "\n";
  }
  return allOk ? 0 : 1;
}
