// The game record: a game played through the real steps writes one line that
// the replay accepts; the replay names the first event of a tampered record;
// a dissolved game's line lists its refunds with their outbox ids.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "GameFixture.h"
#include "Message.pb.h"
#include "Module/Escrow.h"
#include "Module/Game.h"
#include "Module/GameRecord.h"
#include "Replay.h"

namespace {

using nlohmann::json;
using testing_support::GameFixture;
namespace record = Module::record;

class RecordTest : public GameFixture {
 protected:
  void SetUp() override {
    GameFixture::SetUp();
    dir_ = std::filesystem::path(::testing::TempDir()) / ("vantor-records-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    record::SetRecordDir(dir_.string());
    locked([] {
      Module::Initmap2();
      Module::SeedRandom(20240601);
    });
  }
  void TearDown() override {
    record::FlushGameRecords();
    record::SetRecordDir("../Log");
    std::filesystem::remove_all(dir_);
    GameFixture::TearDown();
  }

  // Every record line written so far (the game lock must be free).
  std::vector<json> records() {
    record::FlushGameRecords();
    std::vector<json> out;
    if (!std::filesystem::exists(dir_)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      EXPECT_EQ(entry.path().filename().string(), record::RecordFileName(std::chrono::system_clock::now()));
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    }
    return out;
  }

  // The outbox records of the calls queued in this test, by id.
  std::map<uint64_t, json> outboxCalls() {
    std::map<uint64_t, json> calls;
    std::ifstream in(Utils::WalletOutboxPath());
    for (std::string line; std::getline(in, line);) {
      json r = json::parse(line);
      if (r.value("state", "") == "queued") calls[r["id"].get<uint64_t>()] = r;
    }
    return calls;
  }

  // Two players through the game's own start, playing every step the turn
  // asks for (the first movable plane, else the first in the hangar) until
  // the game is settled. Seat 1 hands its game to the server once and takes
  // it back. Returns the number of steps taken.
  int playTwoPlayerGame(uint64_t seed = 20240601) {
    int steps = 0;
    players.clear();
    locked([&] {
      Module::SeedRandom(seed);
      room = makeRoom(7, 1, 2, 100);
      room->DataList = testing_support::FairDice();
      for (int i = 0; i < 2; ++i) {
        auto p = makePlayer(std::to_string(1000 + i), room, i, Module::StPlaying);
        p->SeatId = static_cast<uint32_t>(i);
        players.push_back(p);
      }
      room->Homeowner = 1000;
      room->StartPlayerNum = 2;
      room->PlayerNum = 2;
      Module::StartGame(room);
      for (; room->GameEnd == 1 && steps < 5000; ++steps) {
        auto p = Module::getPlayerBySeatId(room->turn.seat, room);
        ASSERT_TRUE(p);
        if (steps == 3 && p->SeatId == 1) {
          KvMessage::TrusteeshipReq on, off;
          on.set_trust(true);
          Module::Trusteeship(connOf(p->Uid), on.SerializeAsString());
          Module::Trusteeship(connOf(p->Uid), off.SerializeAsString());
        }
        if (room->turn.step == Module::TurnStep::Throw) {
          Module::ThrowTheDice2(p->Uid);
          continue;
        }
        ASSERT_EQ(room->turn.step, Module::TurnStep::Choose);
        const uint32_t point = p->NumberOfRounds.back().NumberOfRounds.back();
        int move = -1, hangar = -1;
        for (int k = 3; k >= 0; --k) {
          const auto& pl = p->GamePlane[k];
          if (pl.IsFly == 1 && pl.CurPosIndex + point <= 56) move = k;
          if (pl.IsFly == 0) hangar = k;
        }
        if (move >= 0)
          Module::Move2(p->Uid, std::to_string(move));
        else
          Module::StartFly2(p->Uid, std::to_string(hangar));
      }
    });
    return steps;
  }

  std::filesystem::path dir_;
  Module::RoomPtr room;
  std::vector<Module::PlayerPtr> players;
};

size_t Count(const json& events, const std::string& kind) {
  size_t n = 0;
  for (const auto& e : events) n += e["e"] == kind;
  return n;
}

TEST_F(RecordTest, SettledGameWritesOneLineThatTheReplayAccepts) {
  const int steps = playTwoPlayerGame();
  ASSERT_LT(steps, 5000) << "the scripted game did not end";
  auto lines = records();
  ASSERT_EQ(lines.size(), 1u);
  const json& r = lines[0];
  EXPECT_EQ(r["room"], 7);
  EXPECT_EQ(r["mode"], 1);
  EXPECT_EQ(r["fee"], 100);
  EXPECT_EQ(r["outcome"], "settled");
  ASSERT_TRUE(r["start"].is_string());
  EXPECT_EQ(r["players"], json::parse(R"([{"uid":"1000","seat":0,"path":0},{"uid":"1001","seat":1,"path":2}])"));
  // Every step of the game is there.
  const json& ev = r["events"];
  EXPECT_GE(Count(ev, "takeoff"), 4u);
  EXPECT_GE(Count(ev, "move"), 4u);
  EXPECT_GE(Count(ev, "throw"), Count(ev, "move") + Count(ev, "takeoff"));
  EXPECT_EQ(Count(ev, "trustee"), 2u);
  for (const auto& e : ev)
    if (e["e"] == "throw" && !e.contains("forced")) {
      EXPECT_GE(e.value("row", 0), 1) << e;
    }
  // The winner brought four planes home and is paid 0.95 of the pot.
  ASSERT_EQ(r["ranking"].size(), 2u);
  EXPECT_EQ(r["ranking"][0]["prize"], 190);
  EXPECT_EQ(r["ranking"][1]["prize"], 0);
  // The payout with the outbox id under which it was sent.
  ASSERT_EQ(r["wallet"].size(), 1u);
  const json& payout = r["wallet"][0];
  EXPECT_EQ(payout["kind"], "payout");
  auto calls = outboxCalls();
  ASSERT_TRUE(calls.count(payout["id"].get<uint64_t>())) << payout;
  const json& sent = calls[payout["id"].get<uint64_t>()]["body"]["userWallets"];
  EXPECT_EQ(sent, payout["entries"]);
  EXPECT_EQ(sent[0]["userId"].get<int64_t>(), std::stoll(r["ranking"][0]["uid"].get<std::string>()));

  const replay::Verdict v = replay::Check(r);
  EXPECT_TRUE(v.ok) << v.what;
  EXPECT_EQ(v.what, "ok");
}

// Index of the first event of `kind` (after `from`) that satisfies `pred`.
size_t Find(const json& ev, const std::string& kind, const std::function<bool(const json&)>& pred, size_t from = 0) {
  for (size_t i = from; i < ev.size(); ++i)
    if (ev[i]["e"] == kind && pred(ev[i])) return i;
  return ev.size();
}

TEST_F(RecordTest, ReplayNamesTheFirstEventThatBreaksARule) {
  playTwoPlayerGame();
  auto lines = records();
  ASSERT_EQ(lines.size(), 1u);
  const json good = lines[0];
  const json& ev = good["events"];
  auto any = [](const json&) { return true; };

  struct Case {
    const char* name;
    // Changes the record and returns the index of the event the replay must
    // name, or -1 for a failure outside the events (its text prefix in `where`).
    std::function<long(json&)> tamper;
    std::string where;
  };
  const std::vector<Case> cases = {
      {"ThrowPointChanged",
       [&](json& r) {
         // A throw that a move uses: the move no longer fits it.
         size_t m = Find(ev, "move", [](const json& e) { return e["to"].get<int>() - e["from"].get<int>() < 6; });
         size_t t = m;
         while (ev[t]["e"] != "throw") --t;
         r["events"][t]["point"] =
             ev[t]["point"].get<int>() % 5 + 1 == ev[t]["point"].get<int>() ? 6 : ev[t]["point"].get<int>() % 5 + 1;
         return static_cast<long>(m);
       },
       ""},
      {"MoveTargetChanged",
       [&](json& r) {
         size_t m = Find(ev, "move", any, ev.size() / 2);
         r["events"][m]["to"] = ev[m]["to"].get<int>() + 1;
         return static_cast<long>(m);
       },
       ""},
      {"MoveSquareOffPath",
       [&](json& r) {
         size_t m = Find(ev, "move", any);
         r["events"][m]["toSquare"] = ev[m]["toSquare"].get<int>() + 13;
         return static_cast<long>(m);
       },
       ""},
      {"TakeOffWithoutASix",
       [&](json& r) {
         size_t t = Find(ev, "takeoff", any);
         size_t th = t;
         while (ev[th]["e"] != "throw") --th;
         r["events"][th]["point"] = 5;
         // With five the only plane choices are moves, if any; either way the take-off is refused.
         return static_cast<long>(t);
       },
       ""},
      {"ThrowOutOfTurn",
       [&](json& r) {
         size_t t = Find(ev, "throw", [](const json& e) { return e["seat"] == 1; });
         r["events"][t]["seat"] = 0;
         return static_cast<long>(t);
       },
       ""},
      {"RankingSwapped",
       [&](json& r) {
         std::swap(r["ranking"][0], r["ranking"][1]);
         return -1L;
       },
       "ranking: "},
      {"PathNotTheSeatsStart",
       [&](json& r) {
         r["players"][1]["path"] = 1;
         return -1L;
       },
       "players: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json bad = good;
    const long at = c.tamper(bad);
    const replay::Verdict v = replay::Check(bad);
    EXPECT_FALSE(v.ok);
    if (at >= 0) {
      const std::string want = "event " + std::to_string(at + 1) + " (" + ev[at]["e"].get<std::string>() + " ";
      EXPECT_EQ(v.what.rfind(want, 0), 0u) << v.what << "\nwanted: " << want;
    } else {
      EXPECT_EQ(v.what.rfind(c.where, 0), 0u) << v.what;
    }
  }
}

TEST_F(RecordTest, CaptureMustBeRecordedExactlyWhenTheRulesMakeOne) {
  // The first of a few scripted games that has a capture.
  std::vector<json> lines;
  size_t c = 0;
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    playTwoPlayerGame(seed);
    lines = {records().back()};
    const json& ev = lines[0]["events"];
    c = Find(ev, "capture", [](const json&) { return true; });
    if (c < ev.size()) break;
  }
  const json& ev = lines[0]["events"];
  ASSERT_LT(c, ev.size()) << "no scripted game has a capture";

  json dropped = lines[0];
  dropped["events"].erase(dropped["events"].begin() + static_cast<long>(c));
  replay::Verdict v = replay::Check(dropped);
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.what.rfind("event " + std::to_string(c) + " (move ", 0), 0u) << v.what;

  json added = lines[0];
  size_t m = Find(ev, "move", [&](const json&) { return true; });
  while (m + 1 < ev.size() && ev[m + 1]["e"] == "capture")
    m = Find(
        ev, "move", [](const json&) { return true; }, m + 1);
  json fake = ev[c];
  added["events"].insert(added["events"].begin() + static_cast<long>(m) + 1, fake);
  v = replay::Check(added);
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.what.rfind("event " + std::to_string(m + 2) + " (capture ", 0), 0u) << v.what;
}

TEST_F(RecordTest, DissolvedGameListsItsRefunds) {
  locked([&] {
    room = makeRoom(9, 2, 2, 50);
    for (int i = 0; i < 2; ++i) {
      auto p = makePlayer(std::to_string(2000 + i), room, i, Module::StStarting);
      room->Held.erase(p->Uid);  // charged below, as a seat is
      ASSERT_TRUE(Module::Escrow::Charge(room, p->Uid));
      players.push_back(p);
    }
  });
  settleCharges();
  locked([&] {
    room->StartPlayerNum = 2;
    // Nobody enters the game screen: the entry countdown dissolves the game.
    Module::countdonw2(players[0], 2);
  });
  ASSERT_TRUE(runUntil([&] { return room->Status == 1; }));
  auto lines = records();
  ASSERT_EQ(lines.size(), 1u);
  const json& r = lines[0];
  EXPECT_EQ(r["outcome"], "dissolved");
  EXPECT_EQ(r["reason"], record::kEntryTimeout);
  EXPECT_TRUE(r["start"].is_null());
  EXPECT_EQ(r["players"].size(), 2u);
  ASSERT_EQ(r["refunds"].size(), 2u);
  auto calls = outboxCalls();
  std::set<int64_t> refunded;
  for (const auto& f : r["refunds"]) {
    EXPECT_EQ(f["goldCoins"], 50);
    refunded.insert(f["userId"].get<int64_t>());
    const auto id = f["id"].get<uint64_t>();
    ASSERT_TRUE(calls.count(id)) << f;
    EXPECT_EQ(calls[id]["meta"]["escrow"], "release");
  }
  EXPECT_EQ(refunded, (std::set<int64_t>{2000, 2001}));
  // The charges are there too, each under its own outbox id.
  size_t holds = 0;
  for (const auto& w : r["wallet"])
    if (w["kind"] == "hold") {
      ++holds;
      EXPECT_EQ(calls[w["id"].get<uint64_t>()]["meta"]["escrow"], "hold");
    }
  EXPECT_EQ(holds, 2u);
  const replay::Verdict v = replay::Check(r);
  EXPECT_TRUE(v.ok) << v.what;
}

TEST_F(RecordTest, KeepsTheNewestThirtyDaysOfFiles) {
  std::filesystem::create_directories(dir_);
  std::vector<std::string> old;
  for (int day = 1; day <= 31; ++day) {
    char name[32];
    std::snprintf(name, sizeof name, "games_201901%02d.jsonl", day);
    old.push_back(name);
    std::ofstream(dir_ / name) << "{}\n";
  }
  std::ofstream(dir_ / "games_notes.txt") << "kept\n";
  locked([&] {
    room = makeRoom(12, 2, 2, 10);
    makePlayer("5000", room, 0, Module::StStarting);
    makePlayer("5001", room, 1, Module::StStarting);
    room->StartPlayerNum = 2;
    Module::DissolveRoom(room, nullptr, record::kTooFewPlayers);
  });
  record::FlushGameRecords();
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) left.insert(e.path().filename().string());
  // Today's file and the 29 newest old ones; a file of another name is not touched.
  EXPECT_EQ(left.size(), 31u);
  EXPECT_TRUE(left.count(record::RecordFileName(std::chrono::system_clock::now())));
  EXPECT_TRUE(left.count("games_notes.txt"));
  EXPECT_FALSE(left.count(old[0]));
  EXPECT_FALSE(left.count(old[1]));
  EXPECT_TRUE(left.count(old[2]));
}

// Which refunds take their charge out of the room's notes: only one in the
// lobby, before any game, of a charge that is noted.
TEST_F(RecordTest, ALobbyRefundTakesItsChargeOutOfTheNotes) {
  struct Case {
    const char* name;
    std::function<void(Module::GameRoom&)> state;
    int64_t refunded;  // the user the refund is for
    std::vector<std::string> notes;
  };
  const std::vector<Case> cases = {
      {"Lobby", [](Module::GameRoom&) {}, 2, {"hold 1"}},
      {"StartOrdered", [](Module::GameRoom& r) { r.StartPlayerNum = 2; }, 2, {"hold 1", "hold 2", "release 2"}},
      {"GameRunning",
       [](Module::GameRoom& r) {
         r.GameEnd = 1;
         r.record.started = true;
       },
       2,
       {"hold 1", "hold 2", "release 2"}},
      {"ChargeNotNoted", [](Module::GameRoom&) {}, 3, {"hold 1", "hold 2", "release 3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    locked([&] {
      room = makeRoom(13, 1, 4, 40);
      record::Wallet(*room, "hold", {{40, 2, 1}}, nullptr);
      record::Wallet(*room, "hold", {{40, 2, 2}}, nullptr);
      c.state(*room);
      record::Wallet(*room, "release", {{40, 1, c.refunded}}, nullptr);
      std::vector<std::string> notes;
      for (const auto& w : room->record.wallet) notes.push_back(w.kind + " " + std::to_string(w.entries[0].userId));
      EXPECT_EQ(notes, c.notes);
    });
  }
}

TEST_F(RecordTest, AbandonedLobbyWritesNothing) {
  locked([&] {
    room = makeRoom(11, 1, 4, 10);
    auto p = makePlayer("3000", room, 0, Module::StSeated);
    Module::DissolveRoom(room, p);
  });
  EXPECT_TRUE(records().empty());
}

}  // namespace
