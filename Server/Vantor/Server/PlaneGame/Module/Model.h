#pragma once
// The game's records and process-wide registries.
//
// Locking: every field and registry below is guarded by the one game lock
// (GameMutex). Every frame handler, timer expiry, sweeper pass and HTTP
// operation takes it for its whole run; nothing waits while holding it. The
// six named lobby locks keep their scopes inside it, in the order
// lock3 -> lock6, lock3 -> lock2 -> lock5.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "GmWeb/Conn.h"
#include "Module/RecordLog.h"
#include "Scheme/SchemeSz.h"

namespace Module {

struct GameRoom;
struct GamePlayer;
using PlayerPtr = std::shared_ptr<GamePlayer>;
using RoomPtr = std::shared_ptr<GameRoom>;
using DiceRows = std::shared_ptr<const std::vector<scheme::SzItem>>;
using Clock = std::chrono::steady_clock;

// Player states.
enum : uint32_t {
  StIdle = 0,
  StMatching = 1,
  StSeated = 2,
  StPlaying = 3,
  StArrived = 5,
  StTrustee = 9,
  StLobby = 10,
  StCreatorOld = 11,
  StCreator = 12,
  StGameOver = 13,
  StStarting = 14,
};

struct GamePlane {
  std::string Id;            // "0".."3"
  uint32_t CurPosIndex = 0;  // index into the owner's board path, 0..56
  int64_t IsFly = 0;         // 0 hangar, 1 on the board, 2 at the goal
  std::string Uid;           // owner
};

struct GameNumberOfRounds {
  int64_t Num = 0;
  std::vector<uint32_t> NumberOfRounds;  // points of the round; a 0 ends a chain of sixes
};

struct GamePlayer {
  std::string Name;
  std::string HeadImg;
  std::string Uid;
  std::vector<Module::GamePlane> GamePlane;
  std::vector<int> GamePlaneIndex;  // the player's board path (a copy of its Maps entry)
  RoomPtr GameRoom;
  int64_t GameRoomId = 0;
  uint32_t Status = StIdle;
  int64_t Num = 0;  // index of the current round; NumberOfRounds has Num + 1 entries
  uint32_t SeatId = 0;
  std::vector<GameNumberOfRounds> NumberOfRounds{GameNumberOfRounds{}};
  uint32_t Money = 0;
  uint32_t Kick = 0;
  uint32_t BeKick = 0;
  uint32_t FinishNum = 0;
  std::optional<Clock::time_point> LastHeartbeat;  // never set counts as silent for ever
  int64_t MaxNum = 0;
  int64_t Mode = 0;
  uint32_t AdmissionFee = 0;
  // Watchers without a user id are reached through their own connection.
  std::weak_ptr<GmWeb::Conn> WatchConn;
  // Its connection is gone and its place is kept for the reconnection window
  // (Away.h); the number changes with every window, so that the expiry of an
  // earlier one does nothing.
  bool Away = false;
  uint64_t AwayWindow = 0;
  // Whether the player itself had handed its game to the server when the
  // window opened: what it gets back on its return.
  bool AwayTrustChosen = false;
  // The open window's timer, called off when the player comes back: drops
  // and returns in a loop leave one pending wait, not one for each drop.
  std::shared_ptr<boost::asio::steady_timer> AwayTimer;
};

// One timer in a room's countdown slot. Stopping it cancels the countdown that
// counts it for good: a tick that is already queued sees `stopped` and does
// nothing.
struct Countdown {
  explicit Countdown(boost::asio::io_context& io) : timer(io) {}
  void stop() {
    stopped = true;
    timer.cancel();
  }
  boost::asio::steady_timer timer;
  bool stopped = false;
  uint64_t generation = 0;  // increases with every timer put into the slot
};
using CountdownPtr = std::shared_ptr<Countdown>;

// What the turn of a running game waits for; a request from anyone else, or
// for another step, is refused without effect.
enum class TurnStep { None, Throw, Choose };
struct TurnGate {
  TurnStep step = TurnStep::None;
  uint32_t seat = 0;  // in-game seat whose step it is
};

struct GameRoom {
  int64_t Id = 0;
  std::map<int64_t, PlayerPtr> Players;          // seat key 0..3 (holes allowed)
  std::vector<PlayerPtr> GzPlayers;              // spectators, in order of arrival
  std::map<std::string, PlayerPtr> RoomPlayers;  // lobby members by user id
  int64_t PlayerNum = 0;
  int64_t StartPlayerNum = 0;
  std::map<int64_t, PlayerPtr> RankPlayers;  // key 0 = last place
  int64_t RunnerNum = 0;
  int64_t ArrivalNum = 0;
  int64_t GameEnd = 0;  // 0 no game, 1 running, 2 being settled
  CountdownPtr ticker;  // the countdown slot
  uint64_t tickerGeneration = 0;
  DiceRows DataList;
  int64_t Status = 1;  // 1 free, 2 in use
  int64_t MaxNum = 0;
  uint32_t AdmissionFee = 0;
  int64_t MinNum = 0;
  int64_t Type = 0;
  int64_t Homeowner = 0;
  int64_t Mode = 0;
  int64_t RoomType = 0;
  int64_t ChatRoomId = 0;
  std::string Logo;
  TurnGate turn;
  // When the turn countdown now running started (the time a returning player
  // is told is left of it).
  Clock::time_point turnSince{};
  // Changes whenever the room is handed out or freed: a delayed action that
  // captured another value belongs to an earlier use and must do nothing.
  uint64_t Generation = 0;
  // Fees the room holds, by user id: charged for the coming or running game,
  // taken by the platform, and not yet refunded or paid into a pot (see
  // Escrow.h).
  std::map<std::string, uint32_t> Held;
  // Charges for a seat of this use that the platform has not answered yet, by
  // user id: the charge's number (Escrow.h). They hold nothing.
  std::map<std::string, uint64_t> Pending;
  // The game's record in the making (GameRecord.h).
  RecordLog record;
};

// Registries.
extern std::unordered_map<std::string, PlayerPtr> GamePlayers;
extern std::unordered_map<GmWeb::ConnPtr, std::string> ClientUserIds;
extern std::unordered_map<std::string, GmWeb::ConnPtr> UserClientIds;
extern std::map<int64_t, RoomPtr> gameRooms;
extern std::vector<PlayerPtr> MatchGameplayers;
extern std::map<int, std::vector<int>> Maps;
extern DiceRows DataList;

// The game lock and the named lobby locks inside it.
std::mutex& GameMutex();
extern std::mutex lock2, lock3, lock4, lock5, lock6;

// The io_context that runs the game's timers (set at start, or by a test).
boost::asio::io_context& GameIo();
void SetGameIo(boost::asio::io_context* io);

// Runs `fn` under the game lock after `delay` (a "wait" that holds nothing).
// The timer is returned for a caller that may call the wait off: cancelled,
// `fn` never runs and what it holds is let go at the next turn of the io.
std::shared_ptr<boost::asio::steady_timer> After(std::chrono::milliseconds delay, std::function<void()> fn);
// The process-wide random generator of the game's draws.
std::mt19937_64& Rng();
void SeedRandom(uint64_t seed);

// n game seconds.
std::chrono::milliseconds Seconds(int64_t n);

// A timer deadline moved up to the next point of a fine grid (1/64 of a game
// second, at most 8 ms): the ticks of many rooms then fall due together and
// are handled in one wake-up of the timer thread instead of one each.
Clock::time_point OnGrid(Clock::time_point deadline);

// Lookups used everywhere (game lock held).
std::string UidOf(const GmWeb::ConnPtr& conn);    // "" when unknown
PlayerPtr FindPlayer(const std::string& uid);     // nullptr when unknown
PlayerPtr PlayerOf(const GmWeb::ConnPtr& conn);   // via ClientUserIds then GamePlayers
GmWeb::ConnPtr ConnOf(const std::string& uid);    // via UserClientIds
GmWeb::ConnPtr ConnOf(const GamePlayer& player);  // anonymous watchers via WatchConn
// Registers the connection for the user id in both directions.
void Register(const std::string& uid, const GmWeb::ConnPtr& conn);
// Removes the player from GamePlayers, its connection from ClientUserIds and
// its user id from UserClientIds.
void RemoveFromRegistries(const std::string& uid);
// A user id as a number: its decimal value, 0 when it is not a number.
int64_t UidNumber(const std::string& uid);
// Seated players in any of the given states.
std::vector<PlayerPtr> SeatedIn(const GameRoom& room, std::initializer_list<uint32_t> states);

// Clears what one game leaves in a room: ranking, spectators, counters,
// GameEnd and the turn gate.
void ResetGame(GameRoom& room);

// A game start was ordered in the room and the game does not run yet.
bool StartPending(const GameRoom& room);
// A game is starting or running: nobody may take a seat or be kicked.
bool GameUnderWay(const GameRoom& room);
// The room is still in the use that `generation` was read in.
bool SameUse(const GameRoom& room, uint64_t generation);
// A user id the wallet can name: a decimal number from 1 to 2^63-1 written
// without sign or leading zeros.
bool ValidUid(const std::string& uid);

// Set once when the server stops: from then on no frame, timer or sweep acts.
bool Stopping();
void SetStopping(bool stopping);
// Set when a graceful stop begins: games in play go on, no new one starts.
bool Draining();
void SetDraining(bool draining);

// Clears every registry (tests).
void ResetWorld();

}  // namespace Module
