// The books follow the platform's answer, over real sockets: a charge the
// platform refuses takes no seat and is never refunded, and a stop that
// cannot reach the platform ends within its bound, leaving what it did not
// send for the next start.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "FakeBackend.h"
#include "GameClient.h"
#include "ServerProcess.h"

namespace {

using testing_support::FakeBackend;
using testing_support::GameClient;
using testing_support::SeatInCreatedRoom;
using testing_support::ServerOptions;
using testing_support::ServerProcess;

constexpr const char* kRefused = "扣款失败，该玩家余额不足，不能进行游戏";

std::string wallet(int64_t coins, int type, int64_t uid) {
  return R"({"gameType":1,"userWallets":[{"goldCoins":)" + std::to_string(coins) + R"(,"type":)" +
         std::to_string(type) + R"(,"userId":)" + std::to_string(uid) + "}]}";
}

std::vector<std::string> walletBodies(const FakeBackend& backend) {
  std::vector<std::string> out;
  for (const auto& r : backend.requests())
    if (r.path == "/api/inner/operatingWallet") out.push_back(r.body);
  return out;
}

// Refuses every charge of the given users.
FakeBackend::WalletRule refuseChargesOf(std::vector<int64_t> users) {
  return [users](const std::string& body) {
    auto j = nlohmann::json::parse(body);
    for (const auto& w : j["userWallets"])
      if (w["type"] == 2 && std::find(users.begin(), users.end(), w["userId"].get<int64_t>()) != users.end())
        return FakeBackend::Verdict::Refuse;
    return FakeBackend::Verdict::Answer;
  };
}

TEST(Books, ARefusedChargeTakesNoSeatAndNoWayOutCreditsIt) {
  FakeBackend backend;
  backend.setWalletRule(refuseChargesOf({502, 503}));
  ServerOptions o;
  o.baseUrl = backend.baseUrl();
  o.secondMs = 40;
  ServerProcess server(o);
  server.start();

  GameClient a(server.webPort(), "501"), b(server.webPort(), "502");
  const uint32_t room = SeatInCreatedRoom({&a}, 4, 100);
  ASSERT_TRUE(b.roomInfo(room));
  b.join(room);
  EXPECT_EQ(b.error(), kRefused);
  KvMessage::RoomQuitUserRsp gone;
  auto left = a.ws.waitMessage<KvMessage::RoomQuitUserRsp>(KvMessage::Room_Quit_Rsp);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->uid(), "502");
  // Whatever the refused player does next, no coin comes back to it.
  a.start();
  EXPECT_EQ(a.error(), "一个人不能游戏");
  b.ws.send(KvMessage::Room_Quit_Req);

  // A matchmaking place is given up the same way; cancelling then credits nothing.
  GameClient c(server.webPort(), "503");
  c.create(2, 2, 100);
  EXPECT_EQ(c.error(), kRefused);
  c.ws.send(KvMessage::Cancel_Match_Req);
  c.ws.drop();

  ASSERT_TRUE(server.waitForLog("was not taken (the platform refused it); no fee is held"));
  ASSERT_EQ(server.stop(SIGTERM), 0);
  EXPECT_EQ(walletBodies(backend), (std::vector<std::string>{wallet(100, 2, 501), wallet(100, 2, 502),
                                                             wallet(100, 2, 503), wallet(100, 1, 501)}));
}

// The platform stops answering with refunds queued: the stop waits at most
// VANTOR_WALLET_STOP_SECONDS, and the next start sends every refund that did
// not go out, once; the one cut off is listed for the operator.
TEST(Books, AStopAgainstASilentPlatformKeepsItsBoundAndTheNextStartSendsTheRest) {
  FakeBackend backend;
  ServerOptions o;
  o.baseUrl = backend.baseUrl();
  o.secondMs = 40;
  o.env["VANTOR_WALLET_STOP_SECONDS"] = "1";
  ServerProcess server(o);
  server.start();

  // Two rooms of two, every fee taken (a start goes through only then).
  std::vector<std::unique_ptr<GameClient>> rooms[2];
  for (int r = 0; r < 2; ++r) {
    for (int i = 0; i < 2; ++i)
      rooms[r].push_back(std::make_unique<GameClient>(server.webPort(), std::to_string(601 + 2 * r + i)));
    SeatInCreatedRoom(rooms[r], 2, 100);
    ASSERT_TRUE(rooms[r][0]->startWhenPaid());
  }

  // The stop dissolves both rooms: two refund calls, the first of which
  // hangs on the silent platform past the bound.
  backend.setDropAnswers(true);
  ASSERT_EQ(server.stop(SIGINT), 0);
  EXPECT_NE(server.stderrText().find("1 call(s) not sent stay in the outbox and are sent at the next start"),
            std::string::npos)
      << server.stderrText();
  const size_t before = walletBodies(backend).size();

  backend.setDropAnswers(false);
  server.start();
  ASSERT_TRUE(server.waitForLog("call(s) never sent are sent now"));
  ASSERT_EQ(server.stop(SIGTERM), 0);
  const auto bodies = walletBodies(backend);
  // The refund cut off by the stop is listed for the operator, never resent.
  std::ifstream unknown(server.binDir() + "/Log/wallet_unknown.log");
  size_t listed = 0;
  for (std::string line; std::getline(unknown, line);) listed += !line.empty();
  EXPECT_EQ(listed, 1u);
  EXPECT_EQ(bodies.size() - before, 1u) << "the refund that never went out is sent once";
}

}  // namespace
