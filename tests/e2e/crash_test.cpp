// Held fees survive a crash: the server is killed (SIGKILL) and started again
// in the same Bin folder. Fees held by the games it lost come back once; a
// settled game is never paid again; a call whose answer the crash cut off is
// listed for the operator, never sent again. A second server started on the
// same folder while the first runs touches none of its books.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "FakeBackend.h"
#include "GameClient.h"
#include "ServerProcess.h"

namespace {

using testing_support::FakeBackend;
using testing_support::GameClient;
using testing_support::SeatInCreatedRoom;
using testing_support::ServerOptions;
using testing_support::ServerProcess;

constexpr int kSecondMs = 20;
constexpr int kBeatMs = 40;

struct Call {
  int64_t coins;
  int type;
  int64_t user;
  bool operator==(const Call&) const = default;
};

void PrintTo(const Call& c, std::ostream* os) {
  *os << "{" << c.coins << " type " << c.type << " user " << c.user << "}";
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class Crash : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.baseUrl = backend.baseUrl();
    o.secondMs = kSecondMs;
    o.szCsv = testing_support::SzCsvFair();
    server = std::make_unique<ServerProcess>(o);
    server->start();
  }

  std::string outbox() const { return slurp(server->binDir() + "/Log/wallet_outbox.log"); }
  std::string unknown() const { return slurp(server->binDir() + "/Log/wallet_unknown.log"); }

  // Waits (bounded) until the outbox has recorded `n` answered calls: from then
  // on a kill cannot cut them off.
  bool waitDone(size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (count(outbox(), "\"state\":\"done\"") >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Every wallet call the back end received, entries flattened per call.
  std::vector<std::vector<Call>> walletCalls() const {
    std::vector<std::vector<Call>> out;
    for (const auto& r : backend.requests()) {
      if (r.path != "/api/inner/operatingWallet") continue;
      std::vector<Call> call;
      const auto body = nlohmann::json::parse(r.body);
      for (const auto& w : body.at("userWallets"))
        call.push_back({w.at("goldCoins").get<int64_t>(), w.at("type").get<int>(), w.at("userId").get<int64_t>()});
      out.push_back(call);
    }
    return out;
  }

  // Two players seated in a created room for two (fee 100): both charged.
  uint32_t seatTwo(std::vector<std::unique_ptr<GameClient>>& cs) {
    cs.push_back(std::make_unique<GameClient>(server->webPort(), "3001", kBeatMs));
    cs.push_back(std::make_unique<GameClient>(server->webPort(), "3002", kBeatMs));
    return SeatInCreatedRoom(cs, 2, 100);
  }

  // The seated pair plays its game to the end under trusteeship.
  void playToTheEnd(std::vector<std::unique_ptr<GameClient>>& cs, uint32_t room) {
    EXPECT_TRUE(cs[0]->startWhenPaid());
    for (auto& c : cs) ASSERT_TRUE(c->ws.waitFor(KvMessage::Room_Start_Game_Rsp));
    for (auto& c : cs) {
      c->enter(room);
      ASSERT_TRUE(c->ws.waitFor(KvMessage::Get_User_Info_Rsp));
    }
    for (auto& c : cs) c->trust(true);
    for (auto& c : cs) ASSERT_TRUE(c->ws.waitFor(KvMessage::Eng_Game_Rsp, 300000)) << c->uid;
  }

  // Kills the server before its clients go, starts it again in the same
  // folder and lets it stop cleanly, so that everything it queued is sent.
  void killRestartAndStop(std::vector<std::unique_ptr<GameClient>>& cs) {
    ASSERT_EQ(server->stop(SIGKILL), 128 + SIGKILL);
    cs.clear();
    server->start();
    ASSERT_EQ(server->stop(SIGTERM), 0);
  }

  FakeBackend backend;
  std::unique_ptr<ServerProcess> server;
};

TEST_F(Crash, SeatsChargedBeforeAKillAreRefundedOnce) {
  std::vector<std::unique_ptr<GameClient>> cs;
  seatTwo(cs);
  ASSERT_TRUE(waitDone(2));
  killRestartAndStop(cs);
  // A second kill and restart finds nothing left to give back.
  server->start();
  ASSERT_EQ(server->stop(SIGKILL), 128 + SIGKILL);
  server->start();
  ASSERT_EQ(server->stop(SIGTERM), 0);
  EXPECT_EQ(walletCalls(),
            (std::vector<std::vector<Call>>{{{100, 2, 3001}}, {{100, 2, 3002}}, {{100, 1, 3001}, {100, 1, 3002}}}));
  EXPECT_EQ(unknown(), "");
}

TEST_F(Crash, ASettledGameIsNeverPaidAgain) {
  std::vector<std::unique_ptr<GameClient>> cs;
  uint32_t room = seatTwo(cs);
  playToTheEnd(cs, room);
  ASSERT_TRUE(waitDone(3));
  const auto before = walletCalls();
  ASSERT_EQ(before.size(), 3u);
  // The payout: 190 to the winner and 10 to the homeowner.
  EXPECT_EQ(before[2].size(), 2u);
  EXPECT_EQ(before[2][1], (Call{10, 1, 3001}));
  killRestartAndStop(cs);
  EXPECT_EQ(walletCalls(), before);
}

TEST_F(Crash, AChargeCutOffByTheKillIsListedAndNeitherResentNorRefunded) {
  std::vector<std::unique_ptr<GameClient>> cs;
  cs.push_back(std::make_unique<GameClient>(server->webPort(), "3001", kBeatMs));
  auto room = cs[0]->create(1, 2, 100);
  ASSERT_TRUE(room);
  ASSERT_TRUE(cs[0]->roomInfo(*room));
  backend.setDropAnswers(true);
  cs[0]->join(*room);
  ASSERT_TRUE(backend.waitForRequests(1, std::chrono::seconds(20)));
  backend.setDropAnswers(false);
  killRestartAndStop(cs);
  EXPECT_EQ(walletCalls(), (std::vector<std::vector<Call>>{{{100, 2, 3001}}}));
  const std::string listed = unknown();
  EXPECT_EQ(count(listed, "\n"), 1u) << listed;
  EXPECT_NE(listed.find("\"userId\":3001"), std::string::npos) << listed;
  EXPECT_NE(listed.find("refund it"), std::string::npos) << listed;
}

TEST_F(Crash, APayoutCutOffByTheKillIsListedAndNothingIsRefunded) {
  std::vector<std::unique_ptr<GameClient>> cs;
  uint32_t room = seatTwo(cs);
  ASSERT_TRUE(waitDone(2));
  backend.setDropAnswers(true);
  playToTheEnd(cs, room);
  ASSERT_TRUE(backend.waitForRequests(3, std::chrono::seconds(20)));
  backend.setDropAnswers(false);
  killRestartAndStop(cs);
  const auto calls = walletCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].back(), (Call{10, 1, 3001}));
  const std::string listed = unknown();
  EXPECT_EQ(count(listed, "\n"), 1u) << listed;
  EXPECT_NE(listed.find("\"goldCoins\":10,\"type\":1,\"userId\":3001"), std::string::npos) << listed;
}

// A double start: the second server must not take the first one's held fees
// for a lost run's and refund them, nor rewrite its outbox.
TEST_F(Crash, ASecondServerOnTheSameFilesEndsItsStartUpAndChangesNothing) {
  std::vector<std::unique_ptr<GameClient>> cs;
  seatTwo(cs);
  ASSERT_TRUE(waitDone(2));
  const std::string before = outbox();
  const std::string logDir = std::filesystem::canonical(server->binDir() + "/Log").string();

  ServerOptions o;
  o.binDir = server->binDir();
  o.waitReady = false;
  ServerProcess second(o);
  second.start();
  const bool refused = second.waitForLog("the server does not start");
  if (!refused) second.stop(SIGTERM);
  ASSERT_TRUE(refused) << second.stderrText();
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(
      second.stderrText().find("wallet files in " + logDir + " are in use by process " + std::to_string(server->pid())),
      std::string::npos)
      << second.stderrText();
  EXPECT_EQ(second.stderrText().find("listening on"), std::string::npos) << "nothing was bound";

  EXPECT_EQ(outbox(), before);
  EXPECT_FALSE(std::filesystem::exists(server->binDir() + "/Log/wallet_unknown.log"));
  EXPECT_FALSE(std::filesystem::exists(server->binDir() + "/Log/wallet_journal.log"));
  // The first server goes on, and its stop refunds its fees once.
  ASSERT_EQ(server->stop(SIGTERM), 0);
  EXPECT_EQ(walletCalls(),
            (std::vector<std::vector<Call>>{{{100, 2, 3001}}, {{100, 2, 3002}}, {{100, 1, 3001}, {100, 1, 3002}}}));
}

}  // namespace
