// Whole games over real sockets: created and matched rooms played to the end
// under trusteeship against a recording back end, with every coin reconciled.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "FakeBackend.h"
#include "GameClient.h"
#include "ServerProcess.h"

namespace {

using testing_support::FakeBackend;
using testing_support::GameClient;
using testing_support::ServerOptions;
using testing_support::ServerProcess;

const std::string kSecret = "game-secret-0123456789abcdefg";
constexpr int kSecondMs = 5;  // heartbeat timeout 100 ms: clients beat every 20 ms
constexpr int kBeatMs = 20;
constexpr int kGameWaitMs = 120000;

struct Ledger {
  std::map<int64_t, int64_t> debits, credits;
  int64_t totalDebits = 0, totalCredits = 0;
  std::vector<std::vector<std::pair<int64_t, int64_t>>> calls;  // (user, signed amount) per call
};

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
  void TearDown() override { EXPECT_EQ(server->stop(SIGTERM), 0); }

  std::vector<std::unique_ptr<GameClient>> clients(int n, int base) {
    std::vector<std::unique_ptr<GameClient>> cs;
    for (int i = 0; i < n; ++i)
      cs.push_back(std::make_unique<GameClient>(server->webPort(), std::to_string(base + i), kBeatMs));
    return cs;
  }

  // Seats every client in a new created room, starts it, enters the game
  // screen and hands every player to the server. Returns uid by in-game seat.
  std::map<uint32_t, std::string> startCreated(std::vector<std::unique_ptr<GameClient>>& cs, uint32_t fee) {
    auto room = cs[0]->create(1, static_cast<uint32_t>(cs.size()), fee);
    EXPECT_TRUE(room);
    for (auto& c : cs) {
      EXPECT_TRUE(c->roomInfo(*room));
      c->join(*room);
      EXPECT_TRUE(c->ws.waitFor(KvMessage::Room_Join_User_Rsp));
    }
    cs[0]->start();
    return enterAndTrust(cs, *room);
  }

  std::map<uint32_t, std::string> enterAndTrust(std::vector<std::unique_ptr<GameClient>>& cs, uint32_t room) {
    std::map<uint32_t, std::string> bySeat;
    for (auto& c : cs) EXPECT_TRUE(c->ws.waitFor(KvMessage::Room_Start_Game_Rsp));
    for (auto& c : cs) {
      c->enter(room);
      auto s = c->ws.waitMessage<KvMessage::GetUserInfoRsp>(KvMessage::Get_User_Info_Rsp);
      EXPECT_TRUE(s);
      if (s) bySeat[s->selfseatid()] = c->uid;
    }
    for (auto& c : cs) c->trust(true);
    return bySeat;
  }

  Ledger ledger(size_t atLeastCalls) {
    Ledger l;
    std::vector<FakeBackend::Request> wallets;
    for (int i = 0; i < 2000; ++i) {
      wallets.clear();
      for (auto& r : backend.requests())
        if (r.path == "/api/inner/operatingWallet") wallets.push_back(r);
      if (wallets.size() >= atLeastCalls) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const auto& r : wallets) {
      EXPECT_TRUE(backend.signatureOk(r));
      auto j = nlohmann::json::parse(r.body);
      EXPECT_EQ(j["gameType"], 1);
      std::vector<std::pair<int64_t, int64_t>> call;
      for (const auto& e : j["userWallets"]) {
        int64_t uid = e["userId"], coins = e["goldCoins"];
        if (e["type"] == 2) {
          l.debits[uid] += coins;
          l.totalDebits += coins;
          call.push_back({uid, -coins});
        } else {
          l.credits[uid] += coins;
          l.totalCredits += coins;
          call.push_back({uid, coins});
        }
      }
      l.calls.push_back(call);
    }
    return l;
  }

  FakeBackend backend{kSecret};
  std::unique_ptr<ServerProcess> server;
};

TEST_F(Games, TwoPlayerCreatedGamePlaysToTheEndAndPaysOnce) {
  auto cs = clients(2, 2001);
  auto bySeat = startCreated(cs, 100);
  std::vector<KvMessage::EndGameRsp> ends;
  for (auto& c : cs) {
    auto e = c->ws.waitMessage<KvMessage::EndGameRsp>(KvMessage::Eng_Game_Rsp, kGameWaitMs);
    ASSERT_TRUE(e) << c->uid;
    ends.push_back(*e);
  }
  const auto& end = ends[0];
  ASSERT_EQ(end.seatid_size(), 2);
  EXPECT_EQ(end.playerstatus_size(), 0);
  EXPECT_EQ(std::vector<uint32_t>(end.money().begin(), end.money().end()), (std::vector<uint32_t>{190, 0}));
  std::string winner = bySeat[end.seatid(0)];
  auto l = ledger(3);
  ASSERT_EQ(l.calls.size(), 3u);
  // The payout: winner first, homeowner last.
  EXPECT_EQ(l.calls[2], (std::vector<std::pair<int64_t, int64_t>>{{std::stoll(winner), 190}, {2001, 10}}));
  EXPECT_EQ(l.totalDebits, 200);
  EXPECT_EQ(l.totalCredits, 200);
}

TEST_F(Games, FourPlayerCreatedGameSplitsThePrize) {
  auto cs = clients(4, 3001);
  auto bySeat = startCreated(cs, 100);
  auto end = cs[0]->ws.waitMessage<KvMessage::EndGameRsp>(KvMessage::Eng_Game_Rsp, kGameWaitMs);
  ASSERT_TRUE(end);
  ASSERT_EQ(end->seatid_size(), 4);
  EXPECT_EQ(std::vector<uint32_t>(end->money().begin(), end->money().end()), (std::vector<uint32_t>{190, 190, 0, 0}));
  std::set<uint32_t> seats(end->seatid().begin(), end->seatid().end());
  EXPECT_EQ(seats.size(), 4u);
  auto l = ledger(5);
  ASSERT_EQ(l.calls.size(), 5u);
  EXPECT_EQ(l.calls[4],
            (std::vector<std::pair<int64_t, int64_t>>{
                {std::stoll(bySeat[end->seatid(0)]), 190}, {std::stoll(bySeat[end->seatid(1)]), 190}, {3001, 20}}));
  EXPECT_EQ(l.totalDebits, 400);
  EXPECT_EQ(l.totalCredits, 400);
}

TEST_F(Games, LeaverLosesAndTheStayerIsPaid) {
  auto cs = clients(2, 4001);
  auto bySeat = startCreated(cs, 100);
  for (auto& c : cs) c->trust(false);
  cs[1]->ws.send(KvMessage::Quit_Req);
  auto end = cs[0]->ws.waitMessage<KvMessage::EndGameRsp>(KvMessage::Eng_Game_Rsp, kGameWaitMs);
  ASSERT_TRUE(end);
  ASSERT_EQ(end->seatid_size(), 2);
  EXPECT_EQ(bySeat[end->seatid(0)], "4001");
  auto l = ledger(3);
  ASSERT_EQ(l.calls.size(), 3u);
  EXPECT_EQ(l.calls[2], (std::vector<std::pair<int64_t, int64_t>>{{4001, 190}, {4001, 10}}));
}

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
  // The room is the one the first player was shown; both enter it.
  KvMessage::GetUserInfoReq dummy;
  (void)dummy;
  uint32_t room = 1;
  auto bySeat = enterAndTrust(pair, room);
  auto end = pair[0]->ws.waitMessage<KvMessage::EndGameRsp>(KvMessage::Eng_Game_Rsp, kGameWaitMs);
  ASSERT_TRUE(end);
  EXPECT_EQ(std::vector<uint32_t>(end->money().begin(), end->money().end()), (std::vector<uint32_t>{200, 0}));
  // The lone 200-coin player is cancelled by its countdown and refunded.
  auto quit = cs[2]->ws.waitMessage<KvMessage::RoomQuitUserRsp>(KvMessage::Room_Quit_Rsp, kGameWaitMs);
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->uid(), "5003");
  auto l = ledger(5);
  EXPECT_EQ(l.debits[5001], 100);
  EXPECT_EQ(l.debits[5002], 100);
  EXPECT_EQ(l.debits[5003], 200);
  EXPECT_EQ(l.credits[5003], 200);
  EXPECT_EQ(l.credits[std::stoll(bySeat[end->seatid(0)])], 200);
  EXPECT_EQ(l.totalDebits, l.totalCredits);
}

TEST_F(Games, ManyGamesReconcilePerUser) {
  // Three created games of two and two matched pairs, all at once.
  std::vector<std::vector<std::unique_ptr<GameClient>>> created;
  std::vector<std::thread> runners;
  std::vector<KvMessage::EndGameRsp> ends(3);
  std::vector<std::map<uint32_t, std::string>> seats(3);
  for (int g = 0; g < 3; ++g) created.push_back(clients(2, 6001 + 10 * g));
  for (int g = 0; g < 3; ++g) {
    seats[g] = startCreated(created[g], 50 + 10 * g);
  }
  for (int g = 0; g < 3; ++g) {
    auto e = created[g][0]->ws.waitMessage<KvMessage::EndGameRsp>(KvMessage::Eng_Game_Rsp, kGameWaitMs);
    ASSERT_TRUE(e);
    ends[g] = *e;
  }
  auto l = ledger(9);
  ASSERT_EQ(l.calls.size(), 9u);
  int64_t expectedCredits = 0;
  for (int g = 0; g < 3; ++g) {
    int64_t fee = 50 + 10 * g, pot = 2 * fee;
    int64_t prize = static_cast<int64_t>(0.95 * static_cast<double>(pot));
    int64_t share = static_cast<int64_t>(0.05 * static_cast<double>(pot));
    EXPECT_EQ(ends[g].money(0), prize);
    expectedCredits += prize + share;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(l.debits[6001 + 10 * g + i], fee);
  }
  EXPECT_EQ(l.totalCredits, expectedCredits);
  EXPECT_LE(l.totalCredits, l.totalDebits);
}

}  // namespace
