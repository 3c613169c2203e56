#pragma once
// A hermetic game world for unit tests: its own io_context for the timers, a
// 1 ms game second, empty registries, and helpers to build rooms and players.
//
// Game operations must be called with the game lock held (use `locked`);
// timers take the lock themselves, so the lock must be free while `runFor`
// or `runUntil` turns the io_context.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FakeConn.h"
#include "Module/Model.h"

namespace testing_support {

// A dice table whose every category always yields `point`.
Module::DiceRows ConstantDice(int point);
// A fair die for every category.
Module::DiceRows FairDice();

class GameFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  // Runs `fn` with the game lock held.
  void locked(const std::function<void()>& fn);
  // Turns the timers for `ms` wall milliseconds.
  void runFor(int ms);
  // Turns the timers until `pred` (checked under the game lock) holds, at most `maxMs`.
  bool runUntil(const std::function<bool()>& pred, int maxMs = 5000);

  // A room in use with the given mode, capacity and fee, stored in gameRooms.
  Module::RoomPtr makeRoom(int64_t id, int64_t mode = 1, int64_t maxNum = 4, uint32_t fee = 100);
  // A registered player (GamePlayers plus a FakeConn in both connection
  // registries) with the given state; seated under `seatKey` when >= 0, the
  // room then holding its fee when the state is one a seat is paid for in.
  Module::PlayerPtr makePlayer(const std::string& uid, const Module::RoomPtr& room, int seatKey, uint32_t status);
  // Four planes in the hangar for the player.
  static void givePlanes(const Module::PlayerPtr& p);
  std::shared_ptr<FakeConn> connOf(const std::string& uid);

  boost::asio::io_context io;
  std::map<std::string, std::shared_ptr<FakeConn>> conns;
};

}  // namespace testing_support
