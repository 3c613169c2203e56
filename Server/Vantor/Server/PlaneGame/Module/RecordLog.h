#pragma once
// What a room notes about its game while it runs, for the game record
// (GameRecord.h). Plain values only: the line is built from them once, off
// the game lock, when the game is over.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Utils {
struct WalletCall;
}

namespace Module {

enum class RecordKind : uint8_t { Throw, TakeOff, Move, Capture, Trustee, Leave };

struct RecordEvent {
  RecordKind kind = RecordKind::Throw;
  uint32_t seat = 0;      // the acting player's in-game seat
  int64_t ms = 0;         // since the start of the game
  uint32_t point = 0;     // Throw
  int32_t draw = -1;      // Throw: the draw from 0 to 9999
  int32_t row = 0;        // Throw: the dice table's data row (from 1), 0 for none
  bool flag = false;      // Throw: the point was forced; Trustee: on; Leave: ranked as a runner
  bool byServer = false;  // Trustee: switched by the turn countdown, not by the player
  int32_t plane = -1;     // TakeOff, Move; Capture: the captured plane
  uint32_t from = 0;      // Move: path indices
  uint32_t to = 0;
  uint32_t victim = 0;  // Capture: the captured plane's owner's seat
  int32_t square = -1;  // TakeOff, Move (landing), Capture
};

struct RecordPlayer {
  std::string uid;
  uint32_t seat = 0;
  int path = -1;  // the board path, which is the player's colour
};

struct RecordWalletEntry {
  int64_t userId = 0;
  int64_t goldCoins = 0;
  int type = 0;  // 1 credit, 2 debit
};

struct RecordWallet {
  std::string kind;  // hold, release or payout
  std::vector<RecordWalletEntry> entries;
  // Its outbox id is given by the wallet worker; it is read there, after the
  // call has been recorded.
  std::shared_ptr<const Utils::WalletCall> call;
};

struct RecordLog {
  bool started = false;  // a game runs and its moves are noted
  std::chrono::system_clock::time_point start;
  std::vector<RecordPlayer> players;
  std::vector<RecordEvent> events;
  // Every fee movement of this use of the room since the last record, but a
  // seat charged and refunded in the lobby before a game was ordered.
  std::vector<RecordWallet> wallet;
};

}  // namespace Module
