#pragma once
// A hermetic game world for unit tests: its own io_context for the timers,
// settings of its own (a 1 ms game second; nothing is read from the
// environment), empty registries, helpers to build rooms and players, and a
// recording back end in the process that every wallet call and chat-room
// broadcast of the test goes to. The wallet journal, outbox and
// reconciliation list are written to a temporary folder of this process.
//
// Game operations must be called with the game lock held (use `locked`);
// timers take the lock themselves, so the lock must be free while `runFor`,
// `runUntil`, `waitOnGameClock` or the wallet readers run.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "Base/Settings.h"
#include "FakeBackend.h"
#include "FakeConn.h"
#include "Module/Model.h"

namespace testing_support {

// A dice table whose every category always yields `point`.
Module::DiceRows ConstantDice(int point);
// A fair die for every category.
Module::DiceRows FairDice();

// One wallet entry as the back end received it.
struct Entry {
  int64_t goldCoins = 0;
  int type = 0;
  int64_t userId = 0;
  bool operator==(const Entry&) const = default;
};

inline void PrintTo(const Entry& e, std::ostream* os) {
  *os << "{" << e.goldCoins << " type " << e.type << " user " << e.userId << "}";
}

class GameFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  static constexpr const char* kWalletSecret = "game-fixture-secret-0123456789";

  // Runs `fn` with the game lock held.
  void locked(const std::function<void()>& fn);
  // Turns the timers for `ms` wall milliseconds.
  void runFor(int ms);
  // Turns the timers until `pred` (checked under the game lock) holds, at most `maxMs`.
  bool runUntil(const std::function<bool()>& pred, int maxMs = 5000);
  // Turns the timers until `n` game seconds have passed on the game's own
  // clock: every timer due before then has fired, also the ones armed late
  // by a timer that fired late in a slow run (a later one may have fired
  // too). For checks that something did not happen.
  void waitOnGameClock(int64_t n);
  // A flag that turns true `delay` from now, for a test that must look at the
  // world before a countdown it is about to start runs out: armed before the
  // countdown, it is due before any of the countdown's ticks that come later
  // than `delay`, and no timer runs after it until the test turns them again.
  // Takes no lock, so it may be armed inside `locked`.
  std::shared_ptr<bool> gameClockAlarm(std::chrono::milliseconds delay);

  // A room in use with the given mode, capacity and fee, stored in gameRooms.
  Module::RoomPtr makeRoom(int64_t id, int64_t mode = 1, int64_t maxNum = 4, uint32_t fee = 100);
  // A registered player (GamePlayers plus a FakeConn in both connection
  // registries) with the given state; seated under `seatKey` when >= 0, the
  // room then holding its fee when the state is one a seat is paid for in.
  Module::PlayerPtr makePlayer(const std::string& uid, const Module::RoomPtr& room, int seatKey, uint32_t status);
  // Four planes in the hangar for the player.
  static void givePlanes(const Module::PlayerPtr& p);
  std::shared_ptr<FakeConn> connOf(const std::string& uid);

  // Every wallet call the test made so far, each as its list of entries.
  // Waits for the wallet queue first, so a call queued late is counted too;
  // the game lock must be free.
  std::vector<std::vector<Entry>> walletCalls();
  // The raw bodies of every wallet call so far (same waiting rule).
  std::vector<nlohmann::json> walletBodies();
  // Waits for the wallet queue and turns the timers until every charge made
  // so far has been answered and its answer has reached the game. The game
  // lock must be free.
  void settleCharges();
  // Refuses every following charge of the user (the platform says no).
  void refuseChargesOf(int64_t userId);

  boost::asio::io_context io;
  std::map<std::string, std::shared_ptr<FakeConn>> conns;
  // Answers every wallet call and broadcast of this test.
  FakeBackend backend{kWalletSecret};

 private:
  std::mutex refusedMu_;
  std::set<int64_t> refused_;
  Base::Settings savedSettings_;
  std::string savedJournal_;
  std::string savedBaseUrl_;
  std::filesystem::path walletDir_;
  // Handlers run by `runUntil` and `runFor` so far.
  uint64_t handlersRun_ = 0;
  static constexpr uint64_t kNeverFired = std::numeric_limits<uint64_t>::max();
  void armCatchUp(Module::Clock::time_point due, const std::shared_ptr<bool>& done, uint64_t seen);
};

}  // namespace testing_support
