#pragma once
// The game record: one JSON line per game that ends (settled) or is
// dissolved, appended to a daily file games_YYYYMMDD.jsonl beside the logs,
// so that a player's dispute can be answered from what the game really did,
// and checked against the board rules (Tools/replay).
//
// While a game runs the room only notes small plain values (RecordLog.h).
// When it is over, the finished record is handed to the wallet worker, which
// adds the outbox ids of the game's wallet calls (it gives them), and from
// there to the record writer, one thread of its own that builds the line and
// appends it. No file is opened or written under the game lock or on an io
// thread; a failed write is logged once and never holds anything up.
//
// The note functions run with the game lock held.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Module/Board.h"
#include "Module/Model.h"
#include "Utils/HttpUtil.h"

namespace KvMessage {
class EndGameRsp;
}

namespace Module::record {

// Reasons a game is dissolved.
inline constexpr const char* kEntryTimeout = "entry_timeout";      // not everybody entered the game in time
inline constexpr const char* kHomeownerDissolved = "homeowner";    // the homeowner dissolved the room
inline constexpr const char* kTooFewPlayers = "too_few_players";   // players left before the start
inline constexpr const char* kAllLeft = "all_left";                // nobody is seated any more
inline constexpr const char* kMatchCancelled = "match_cancelled";  // the matchmaking was given up
inline constexpr const char* kServerStop = "server_stop";          // the server stopped
inline constexpr const char* kOther = "dissolved";

// The game starts: its players and paths, and the clock of its events.
void Begin(GameRoom& room);
void Throw(GameRoom& room, const GamePlayer& p, uint32_t point, int draw, int row, bool forced);
void TakeOff(GameRoom& room, const GamePlayer& p, int plane);
// A move from path index `from`, with its capture, if any.
void Move(GameRoom& room, const GamePlayer& p, int plane, uint32_t from, const board::Landing& landing);
void Trustee(GameRoom& room, const GamePlayer& p, bool on, bool byServer);
// A player leaves the running game; `runner` when it is ranked as one.
void Leave(GameRoom& room, const GamePlayer& p, bool runner);
// A wallet call that moves a fee of this room (Escrow). A refund in the
// lobby, before any game was ordered, takes its charge out of the notes and
// is not noted itself: the seat was given up, and the notes of a lobby stay as
// few as its seats however often players sit down and leave.
void Wallet(GameRoom& room, const char* kind, const std::vector<Utils::UserInfo>& entries,
            std::shared_ptr<const Utils::WalletCall> call);
// The game is settled: the ranking (first place first, as in `result`) and
// the payout are known. Writes the record.
void Settled(GameRoom& room, const KvMessage::EndGameRsp& result);
// The room is dissolved and its fees refunded. Writes the record when a game
// was started or ordered in it.
void Dissolved(GameRoom& room, const char* reason);
// The room goes back to the pool: what it noted is dropped.
void Forget(GameRoom& room);

// The folder of the record files; "../Log" (Bin/Log from Bin/Server) unless set.
void SetRecordDir(std::string dir);
std::string RecordDir();
// Days of record files kept.
inline constexpr size_t kKeepDays = 30;
// The file name of the day of `t` in local time: games_YYYYMMDD.jsonl.
std::string RecordFileName(std::chrono::system_clock::time_point t);
// Blocks until every record of a game that is over has been written (or its
// write has failed), waiting at most `limit` for the writer when one is given;
// returns whether it got there. Not with the game lock held.
bool FlushGameRecords(std::optional<std::chrono::milliseconds> limit = std::nullopt);
// Writes what the writer has queued and ends its thread, waiting at most
// `limit` when one is given; returns whether the thread has ended. Records
// still on their way through the wallet worker are not waited for: stop that
// worker first. A record submitted later starts the writer again.
bool StopGameRecords(std::optional<std::chrono::milliseconds> limit);

}  // namespace Module::record
