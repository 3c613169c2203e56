// Whole games over real sockets: created and matched rooms played to the end
// under trusteeship against a recording back end, with every coin reconciled.
//
// Wallet calls are read only after the server has stopped: SIGTERM makes it
// refund what it still holds and finish its wallet queue, so a call queued
// late (a second payout, a stray refund) is in the list that is compared.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FakeBackend.h"
#include "GameClient.h"
#include "ServerProcess.h"

namespace {

using testing_support::FakeBackend;
using testing_support::GameClient;
using testing_support::ServerOptions;
using testing_support::ServerProcess;

const std::string kSecret = "game-secret-0123456789abcdefg";
// The heartbeat timeout is 20 game seconds (800 ms) and clients beat every
// game second, so a player is only swept after missing twenty beats in a row:
// no scheduler stall of a loaded sanitizer run comes near that. A two-player
// game under trusteeship takes a few hundred game seconds.
constexpr int kSecondMs = 40;
constexpr int kBeatMs = kSecondMs;
constexpr int kGameWaitMs = 300000;

// One wallet call: (user, coins) per entry, a debit negative.
using Call = FakeBackend::WalletCall;

Call charge(int64_t user, int64_t fee) { return {{user, -fee}}; }

class Games : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.baseUrl = backend.baseUrl();
    o.walletSecret = kSecret;
    o.secondMs = kSecondMs;
    server = std::make_unique<ServerProcess>(o);
    server->start();
  }
  void TearDown() override {
    if (server->running()) {
      EXPECT_EQ(server->stop(SIGTERM), 0);
    }
  }

  std::vector<std::unique_ptr<GameClient>> clients(int n, int base) {
    std::vector<std::unique_ptr<GameClient>> cs;
    for (int i = 0; i < n; ++i)
      cs.push_back(std::make_unique<GameClient>(server->webPort(), std::to_string(base + i), kBeatMs));
    return cs;
  }

  // Seats every client in a new created room (the first one its homeowner),
  // orders the start and enters the game screen; with `trust` every player is
  // then handed to the server. Returns uid by in-game seat.
  std::map<uint32_t, std::string> startCreated(std::vector<std::unique_ptr<GameClient>>& cs, uint32_t fee,
                                               bool trust = true) {
    auto room = cs[0]->create(1, static_cast<uint32_t>(cs.size()), fee);
    EXPECT_TRUE(room);
    if (!room) return {};
    for (auto& c : cs) {
      EXPECT_TRUE(c->roomInfo(*room));
      c->join(*room);
      EXPECT_TRUE(c->ws.waitFor(KvMessage::Room_Join_User_Rsp));
    }
    EXPECT_TRUE(cs[0]->startWhenPaid());
    return enter(cs, *room, trust);
  }

  std::map<uint32_t, std::string> enter(std::vector<std::unique_ptr<GameClient>>& cs, uint32_t room, bool trust) {
    std::map<uint32_t, std::string> bySeat;
    for (auto& c : cs) EXPECT_TRUE(c->ws.waitFor(KvMessage::Room_Start_Game_Rsp));
    for (auto& c : cs) {
      c->enter(room);
      auto s = c->ws.waitMessage<KvMessage::GetUserInfoRsp>(KvMessage::Get_User_Info_Rsp);
      EXPECT_TRUE(s);
      if (s) bySeat[s->selfseatid()] = c->uid;
    }
    if (trust)
      for (auto& c : cs) c->trust(true);
    return bySeat;
  }

  // The result every client of the game received; they must all be the same.
  static std::optional<KvMessage::EndGameRsp> resultOf(std::vector<std::unique_ptr<GameClient>>& cs) {
    std::optional<KvMessage::EndGameRsp> first;
    for (auto& c : cs) {
      auto e = c->ws.waitMessage<KvMessage::EndGameRsp>(KvMessage::Eng_Game_Rsp, kGameWaitMs);
      EXPECT_TRUE(e) << c->uid << " got no result";
      if (!e) return std::nullopt;
      if (!first)
        first = e;
      else
        EXPECT_EQ(e->SerializeAsString(), first->SerializeAsString()) << c->uid << " got another result";
    }
    return first;
  }

  // Stops the server, then returns every wallet call it made, in order, each
  // checked for its signature.
  std::vector<Call> stopAndReadWallet() {
    EXPECT_EQ(server->stop(SIGTERM), 0);
    for (const auto& r : backend.requests()) {
      if (r.path != "/api/inner/operatingWallet") continue;
      EXPECT_TRUE(backend.signatureOk(r)) << r.body;
      EXPECT_EQ(nlohmann::json::parse(r.body)["gameType"], 1);
    }
    return backend.walletCalls();
  }

  FakeBackend backend{kSecret};
  std::unique_ptr<ServerProcess> server;
};

std::vector<uint32_t> moneyOf(const KvMessage::EndGameRsp& e) { return {e.money().begin(), e.money().end()}; }

// ---- created rooms played to the end ------------------------------------------------

struct Created {
  const char* name;
  int players;
  std::vector<uint32_t> money;  // the result's prizes, first place first
  std::vector<int64_t> prizes;  // paid to the places in order
  int64_t share;                // the homeowner's (user 2001)
};

void PrintTo(const Created& c, std::ostream* os) { *os << c.name; }

class CreatedGame : public Games, public ::testing::WithParamInterface<Created> {};

TEST_P(CreatedGame, PlaysToTheEndAndPaysThePlacesAndTheHomeownerOnce) {
  const Created& c = GetParam();
  auto cs = clients(c.players, 2001);
  auto bySeat = startCreated(cs, 100);
  ASSERT_EQ(bySeat.size(), static_cast<size_t>(c.players));
  auto end = resultOf(cs);
  ASSERT_TRUE(end);
  ASSERT_EQ(end->seatid_size(), c.players);
  EXPECT_EQ(end->playerstatus_size(), 0);
  EXPECT_EQ(moneyOf(*end), c.money);
  std::vector<Call> expected;
  for (int i = 0; i < c.players; ++i) expected.push_back(charge(2001 + i, 100));
  Call payout;
  for (size_t place = 0; place < c.prizes.size(); ++place)
    payout.push_back({std::stoll(bySeat[end->seatid(static_cast<int>(place))]), c.prizes[place]});
  payout.push_back({2001, c.share});
  expected.push_back(payout);
  EXPECT_EQ(stopAndReadWallet(), expected);
}

INSTANTIATE_TEST_SUITE_P(Players, CreatedGame,
                         ::testing::Values(Created{"Two", 2, {190, 0}, {190}, 10},
                                           Created{"Four", 4, {190, 190, 0, 0}, {190, 190}, 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a player who leaves a running game -------------------------------------------------

struct Leave {
  const char* name;
  void (*leave)(GameClient&);
};

void PrintTo(const Leave& c, std::ostream* os) { *os << c.name; }

class LeftGame : public Games, public ::testing::WithParamInterface<Leave> {};

// Player 4002 leaves while the first turn runs (nobody is under trusteeship):
// it is ranked as a runner, the homeowner 4001 wins and is paid the prize and
// the share.
TEST_P(LeftGame, TheLeaverIsARunnerAndTheStayerIsPaid) {
  auto cs = clients(2, 4001);
  auto bySeat = startCreated(cs, 100, false);
  for (auto& c : cs) ASSERT_TRUE(c->ws.waitFor(KvMessage::Start_Game_Rsp)) << c->uid << ": the game never ran";
  GetParam().leave(*cs[1]);
  auto quit = cs[0]->ws.waitMessage<KvMessage::QuitRsp>(KvMessage::Quit_Rsq);
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->uid(), "4002");
  auto end = cs[0]->ws.waitMessage<KvMessage::EndGameRsp>(KvMessage::Eng_Game_Rsp, kGameWaitMs);
  ASSERT_TRUE(end);
  ASSERT_EQ(end->seatid_size(), 2);
  EXPECT_EQ(bySeat[end->seatid(0)], "4001");
  EXPECT_EQ(bySeat[end->seatid(1)], "4002");
  EXPECT_EQ(moneyOf(*end), (std::vector<uint32_t>{190, 0}));
  EXPECT_EQ(stopAndReadWallet(), (std::vector<Call>{charge(4001, 100), charge(4002, 100), {{4001, 190}, {4001, 10}}}));
  // The leave itself took the player out, not the heartbeat sweeper finding
  // it silent later (which logs every player it removes).
  EXPECT_EQ(server->stderrText().find("清楚用户数据4002"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Ways, LeftGame,
                         ::testing::Values(Leave{"QuitRequest", [](GameClient& c) { c.ws.send(KvMessage::Quit_Req); }},
                                           Leave{"DroppedConnection", [](GameClient& c) { c.ws.drop(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- matchmaking ---------------------------------------------------------------------------

TEST_F(Games, MatchmakingPairsByFeeAndSizeAndPaysTheWholePot) {
  auto cs = clients(3, 5001);
  cs[0]->create(2, 2, 100);
  EXPECT_TRUE(cs[0]->ws.waitFor(KvMessage::Room_Info_Rsp));
  cs[2]->create(2, 2, 200);  // another fee: another group
  EXPECT_TRUE(cs[2]->ws.waitFor(KvMessage::Room_Info_Rsp));
  cs[1]->create(2, 2, 100);
  auto info = cs[1]->ws.waitMessage<KvMessage::RoomInfoRsp>(KvMessage::Room_Info_Rsp);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->playerid_size(), 2);
  EXPECT_EQ(info->playerid(0), "5001");
  auto joined = cs[0]->ws.waitMessage<KvMessage::RoomJoinUserRsp>(KvMessage::Room_Join_User_Rsp);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->playerid(), "5002");
  std::vector<std::unique_ptr<GameClient>> pair;
  pair.push_back(std::move(cs[0]));
  pair.push_back(std::move(cs[1]));
  // The start of a matched game is announced to the platform with the game
  // room's id, the room the pair enters.
  std::optional<uint32_t> room;
  for (int i = 0; i < 1000 && !room; ++i) {
    for (const auto& r : backend.requests())
      if (r.path == "/api/inner/chatRoomBroadcast")
        room = nlohmann::json::parse(r.body).at("gameChatRoomId").get<uint32_t>();
    if (!room) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(room) << "no chat-room broadcast of the start";
  auto bySeat = enter(pair, *room, true);
  ASSERT_EQ(bySeat.size(), 2u);
  auto end = resultOf(pair);
  ASSERT_TRUE(end);
  EXPECT_EQ(moneyOf(*end), (std::vector<uint32_t>{200, 0}));
  // The lone 200-coin player is cancelled by its countdown and refunded.
  auto quit = cs[2]->ws.waitMessage<KvMessage::RoomQuitUserRsp>(KvMessage::Room_Quit_Rsp, kGameWaitMs);
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->uid(), "5003");

  auto calls = stopAndReadWallet();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(std::vector<Call>(calls.begin(), calls.begin() + 3),
            (std::vector<Call>{charge(5001, 100), charge(5003, 200), charge(5002, 100)}));
  // The refund and the payout come in the order their games ended.
  std::vector<Call> rest(calls.begin() + 3, calls.end());
  std::sort(rest.begin(), rest.end());
  std::vector<Call> expected = {{{5003, 200}}, {{std::stoll(bySeat[end->seatid(0)]), 200}}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rest, expected);
}

// ---- several games at once ------------------------------------------------------------------

// Three created games of three at once, at fees whose prizes are rounded down:
// each pot pays 95 % to first place and 5 % to the homeowner, in whole coins.
TEST_F(Games, ConcurrentGamesPayEachPotOnceInWholeCoins) {
  struct Table {
    uint32_t fee;
    int64_t prize, share;
  };
  const std::vector<Table> tables = {{7, 19, 1}, {10, 28, 1}, {50, 142, 7}};
  std::vector<std::vector<std::unique_ptr<GameClient>>> games;
  std::vector<std::map<uint32_t, std::string>> seats;
  std::vector<Call> charges;
  for (size_t g = 0; g < tables.size(); ++g) {
    const int base = 6001 + 10 * static_cast<int>(g);
    games.push_back(clients(3, base));
    seats.push_back(startCreated(games[g], tables[g].fee));
    for (int i = 0; i < 3; ++i) charges.push_back(charge(base + i, tables[g].fee));
  }
  std::vector<Call> payouts;
  for (size_t g = 0; g < tables.size(); ++g) {
    SCOPED_TRACE(tables[g].fee);
    auto end = resultOf(games[g]);
    ASSERT_TRUE(end);
    ASSERT_EQ(end->seatid_size(), 3);
    EXPECT_EQ(moneyOf(*end), (std::vector<uint32_t>{static_cast<uint32_t>(tables[g].prize), 0, 0}));
    payouts.push_back({{std::stoll(seats[g][end->seatid(0)]), tables[g].prize},
                       {6001 + 10 * static_cast<int64_t>(g), tables[g].share}});
  }

  auto calls = stopAndReadWallet();
  ASSERT_EQ(calls.size(), charges.size() + payouts.size());
  EXPECT_EQ(std::vector<Call>(calls.begin(), calls.begin() + static_cast<long>(charges.size())), charges);
  // The payouts come in the order the games ended.
  std::vector<Call> paid(calls.begin() + static_cast<long>(charges.size()), calls.end());
  std::sort(paid.begin(), paid.end());
  std::sort(payouts.begin(), payouts.end());
  EXPECT_EQ(paid, payouts);
}

}  // namespace
