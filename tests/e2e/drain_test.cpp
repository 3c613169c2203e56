// The graceful stop: with VANTOR_DRAIN_SECONDS set, SIGTERM lets the games in
// play finish while nothing new starts and nobody new connects, then stops as
// usual. A game still running when the limit runs out, or when the operator
// stops at once, is dissolved with its fees refunded.
//
// Wallet calls are read after the server has exited, so every call it queued
// is in the list that is compared.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "FakeBackend.h"
#include "GameClient.h"
#include "ServerProcess.h"

namespace {

using testing_support::FakeBackend;
using testing_support::GameClient;
using testing_support::HttpCall;
using testing_support::ServerOptions;
using testing_support::ServerProcess;

const std::string kSecret = "drain-secret-0123456789abcdefg";
const std::string kDrainText = "服务器维护中，暂停开局";
constexpr int kGameWaitMs = 300000;

// One wallet call: (user, coins) per entry, a debit negative.
using Call = std::vector<std::pair<int64_t, int64_t>>;

bool connectionRefused(int port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  return ec == boost::asio::error::connection_refused;
}

class Drain : public ::testing::Test {
 protected:
  void startServer(int secondMs, const std::string& drainSeconds) {
    ServerOptions o;
    o.baseUrl = backend.baseUrl();
    o.walletSecret = kSecret;
    o.secondMs = secondMs;
    o.szCsv = testing_support::SzCsvFair();
    o.env["VANTOR_DRAIN_SECONDS"] = drainSeconds;
    server = std::make_unique<ServerProcess>(o);
    server->start();
  }

  std::unique_ptr<GameClient> client(const std::string& uid) {
    return std::make_unique<GameClient>(server->webPort(), uid, beatMs);
  }

  // The clients sit down in a new room for two (fee 100), the first one its
  // homeowner; returns the room.
  uint32_t seat(GameClient& a, GameClient& b) {
    auto room = a.create(1, 2, 100);
    EXPECT_TRUE(room);
    for (GameClient* c : {&a, &b}) {
      EXPECT_TRUE(c->roomInfo(*room));
      c->join(*room);
      EXPECT_TRUE(c->ws.waitFor(KvMessage::Room_Join_User_Rsp));
    }
    return room.value_or(0);
  }

  // Seated, started and on the game screen: the game runs. Returns uid by
  // in-game seat.
  std::map<uint32_t, std::string> play(GameClient& a, GameClient& b) {
    const uint32_t room = seat(a, b);
    EXPECT_TRUE(a.startWhenPaid());
    std::map<uint32_t, std::string> bySeat;
    for (GameClient* c : {&a, &b}) EXPECT_TRUE(c->ws.waitFor(KvMessage::Room_Start_Game_Rsp));
    for (GameClient* c : {&a, &b}) {
      c->enter(room);
      auto s = c->ws.waitMessage<KvMessage::GetUserInfoRsp>(KvMessage::Get_User_Info_Rsp);
      EXPECT_TRUE(s);
      if (s) bySeat[s->selfseatid()] = c->uid;
    }
    return bySeat;
  }

  // SIGTERM, and back once the drain has begun.
  void beginDrain() {
    server->signal(SIGTERM);
    ASSERT_TRUE(server->waitForLog("drain started")) << server->stderrText();
  }

  // Every wallet call made, in order, each checked for its signature.
  std::vector<Call> wallet() const {
    std::vector<Call> calls;
    for (const auto& r : backend.requests()) {
      if (r.path != "/api/inner/operatingWallet") continue;
      EXPECT_TRUE(backend.signatureOk(r)) << r.body;
      Call call;
      const auto body = nlohmann::json::parse(r.body);
      for (const auto& e : body["userWallets"]) {
        const int64_t coins = e["goldCoins"];
        call.push_back({e["userId"].get<int64_t>(), e["type"] == 2 ? -coins : coins});
      }
      calls.push_back(call);
    }
    return calls;
  }

  // Whether the log holds the lines in this order.
  bool logsInOrder(const std::vector<std::string>& lines) const {
    const std::string err = server->stderrText();
    size_t at = 0;
    for (const auto& line : lines) {
      at = err.find(line, at);
      if (at == std::string::npos) return false;
    }
    return true;
  }

  FakeBackend backend{kSecret};
  std::unique_ptr<ServerProcess> server;
  int beatMs = 40;
};

TEST_F(Drain, RunningGamesFinishWhileNothingNewStartsAndTheStopFollows) {
  // Clients beat every game second and are swept only after twenty silent
  // ones: a loaded machine does not stall them that long.
  startServer(40, "600");
  auto a = client("4001"), b = client("4002"), c = client("4003"), d = client("4004"), idle = client("4005");
  // A game that runs (nobody acts yet, so it cannot end before the drain)
  // and a lobby whose two seats are paid for but whose start is not ordered.
  auto bySeat = play(*a, *b);
  ASSERT_EQ(bySeat.size(), 2u);
  seat(*c, *d);

  beginDrain();
  const int gm = server->gmPort();
  ASSERT_GT(gm, 0);
  auto ready = HttpCall(gm, "GET", "/readyz");
  EXPECT_EQ(ready.status, 503) << ready.body;
  const auto r = nlohmann::json::parse(ready.body);
  EXPECT_EQ(r["draining"], true);
  EXPECT_EQ(r["ready"], false);
  EXPECT_EQ(r["accepting"], false);
  EXPECT_TRUE(connectionRefused(server->webPort()));

  // On connections opened before: no new room, no match, no start.
  idle->create(1, 2, 100, std::nullopt, false);
  EXPECT_EQ(idle->error(), kDrainText);
  idle->create(2, 2, 100, std::nullopt, false);
  EXPECT_EQ(idle->error(), kDrainText);
  c->start();
  EXPECT_EQ(c->error(), kDrainText);

  // The running game plays to its end and is paid; then the server stops by
  // itself and gives the lobby's fees back.
  a->trust(true);
  b->trust(true);
  auto end = a->ws.waitMessage<KvMessage::EndGameRsp>(KvMessage::Eng_Game_Rsp, kGameWaitMs);
  ASSERT_TRUE(end);
  EXPECT_EQ(server->wait(), 0);
  EXPECT_TRUE(logsInOrder({"drain started", "drain ended: every game has finished", "系统开始关闭", "服务器关闭"}))
      << server->stderrText();
  const int64_t winner = std::stoll(bySeat[end->seatid(0)]);
  EXPECT_EQ(wallet(), (std::vector<Call>{{{4001, -100}},
                                         {{4002, -100}},
                                         {{4003, -100}},
                                         {{4004, -100}},
                                         {{winner, 190}, {4001, 10}},
                                         {{4003, 100}, {4004, 100}}}))
      << server->stderrText();
}

struct Cut {
  const char* name;
  std::string drainSeconds;
  int signal;  // sent during the drain; 0: none, the limit ends it
  std::string ended;
};

void PrintTo(const Cut& c, std::ostream* os) { *os << c.name; }

class DrainCut : public Drain, public ::testing::WithParamInterface<Cut> {};

// A game that cannot end in time (a game second of a second, nobody acts: the
// first turn alone lasts eleven) is dissolved by the stop with both fees back.
TEST_P(DrainCut, AGameStillRunningIsDissolvedWithRefunds) {
  const Cut& c = GetParam();
  beatMs = 200;
  startServer(1000, c.drainSeconds);
  auto a = client("4101"), b = client("4102");
  ASSERT_EQ(play(*a, *b).size(), 2u);
  beginDrain();
  if (c.signal) server->signal(c.signal);
  EXPECT_EQ(server->wait(), 0);
  EXPECT_TRUE(logsInOrder({"drain started", c.ended, "系统开始关闭", "服务器关闭"})) << server->stderrText();
  EXPECT_EQ(wallet(), (std::vector<Call>{{{4101, -100}}, {{4102, -100}}, {{4101, 100}, {4102, 100}}}));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, DrainCut,
    ::testing::Values(Cut{"LimitRunsOut", "1", 0, "drain ended: the limit of 1 s ran out with 1 rooms in play"},
                      Cut{"Sigint", "600", SIGINT, "drain ended: signal 2 stops the server now with 1 rooms in play"},
                      Cut{"SecondSigterm", "600", SIGTERM,
                          "drain ended: signal 15 stops the server now with 1 rooms in play"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
