#pragma once
// A running game set up directly (no lobby): n players on the paths the game
// screen gives them, planes in the hangar, the room's GameEnd at 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "GameFixture.h"
#include "Message.pb.h"
#include "MessageID.pb.h"
#include "Module/Game.h"

namespace play_test {

using Module::PlayerPtr;
using Module::RoomPtr;
using Module::TurnStep;

class PlayFixture : public testing_support::GameFixture {
 public:
  void SetUp() override {
    GameFixture::SetUp();
    locked([] {
      Module::Initmap2();
      Module::SeedRandom(20240601);
    });
  }

  static std::string uidOf(int seat) { return std::to_string(1000 + seat); }

  // Must run with the game lock held.
  void startGame(int n, Module::DiceRows dice, uint32_t status = Module::StPlaying) {
    static const std::vector<std::vector<int>> paths = {{}, {0}, {0, 2}, {0, 1, 2}, {0, 1, 2, 3}};
    room = makeRoom(7);
    room->DataList = std::move(dice);
    players.clear();
    for (int i = 0; i < n; ++i) {
      auto p = makePlayer(uidOf(i), room, i, status);
      givePlanes(p);
      p->SeatId = static_cast<uint32_t>(i);
      p->GamePlaneIndex = Module::Maps[paths[n][i]];
      players.push_back(p);
    }
    room->StartPlayerNum = n;
    room->PlayerNum = n;
    room->GameEnd = 1;
  }

  // Puts a plane on the board at `index` (or at the goal for index 56).
  static void place(const PlayerPtr& p, int plane, uint32_t index) {
    auto& pl = p->GamePlane[plane];
    pl.CurPosIndex = index;
    pl.IsFly = index == 56 ? 2 : 1;
  }
  // Sets the player's finished planes in the order "3", "2", ...
  static void finish(const PlayerPtr& p, int count) {
    for (int i = 0; i < count; ++i) place(p, 3 - i, 56);
    p->FinishNum = static_cast<uint32_t>(count);
  }

  // The turn waits for a throw by p, as broadInfoSz leaves it (with its countdown).
  void turnToThrow(const PlayerPtr& p) { Module::broadInfoSz(p); }
  // p has just thrown `point` and must choose: the state a throw leaves.
  void turnToChoose(const PlayerPtr& p, uint32_t point) {
    p->NumberOfRounds.back().NumberOfRounds.push_back(point);
    room->turn = {TurnStep::Choose, p->SeatId};
    Module::NewCountdown(room);
    Module::countdonw(p, 3, "0");
  }

  template <typename M>
  std::vector<M> sent(int seat, KvMessage::MSGID id) {
    return connOf(uidOf(seat))->messages<M>(static_cast<uint16_t>(id));
  }
  std::vector<std::string> errors(int seat) { return connOf(uidOf(seat))->errors(); }
  void clearFrames() {
    for (auto& [_, c] : conns) c->clear();
  }
  bool tickerRunning() const { return room->ticker && !room->ticker->stopped; }

  static int indexOf(const std::vector<int>& path, int square) {
    auto it = std::find(path.begin(), path.end(), square);
    return it == path.end() ? -1 : static_cast<int>(it - path.begin());
  }

  RoomPtr room;
  std::vector<PlayerPtr> players;
};

}  // namespace play_test
