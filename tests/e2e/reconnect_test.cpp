// The reconnection window (VANTOR_RECONNECT_SECONDS): a player whose
// connection breaks keeps its seat, its fee and its game for the window, and
// a new connection naming its user id takes it back with what it needs to
// draw the room. Each state a player can drop in is played to its end and the
// wallet calls compared.
//
// Every game here ends by the other player, the homeowner, quitting, so that
// the returning player's win (and its prize) shows that its seat and fee came
// back intact; the homeowner's share goes with the role to the one who stays.
// A fee still held at the stop is refunded by it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FakeBackend.h"
#include "GameClient.h"
#include "ServerProcess.h"

namespace {

using testing_support::FakeBackend;
using testing_support::Frame;
using testing_support::GameClient;
using testing_support::HttpCall;
using testing_support::ServerOptions;
using testing_support::ServerProcess;

const std::string kSecret = "away-secret-0123456789abcdefghij";
// A turn lasts 11 game seconds (1.65 s): the drop and return of a row take a
// few round trips, far inside it. Clients beat every game second.
constexpr int kSecondMs = 150;
constexpr int kWindowSeconds = 20;  // 3 s
constexpr int kWaitMs = 30000;

using Call = FakeBackend::WalletCall;
Call charge(int64_t user, int64_t fee) { return {{user, -fee}}; }

class Reconnect : public ::testing::Test {
 protected:
  void SetUp() override { startServer(kWindowSeconds); }
  void TearDown() override {
    if (server && server->running()) {
      EXPECT_EQ(server->stop(SIGTERM), 0);
    }
  }

  void startServer(int window) {
    ServerOptions o;
    o.baseUrl = backend.baseUrl();
    o.walletSecret = kSecret;
    o.secondMs = kSecondMs;
    if (window > 0) o.env["VANTOR_RECONNECT_SECONDS"] = std::to_string(window);
    server = std::make_unique<ServerProcess>(o);
    server->start();
  }

  std::unique_ptr<GameClient> client(const std::string& uid) {
    return std::make_unique<GameClient>(server->webPort(), uid, kSecondMs);
  }

  // A and B seated in a new two-seat room of A's at 100 coins.
  uint32_t seatBoth(GameClient& a, GameClient& b) {
    auto room = a.create(1, 2, 100);
    EXPECT_TRUE(room);
    if (!room) return 0;
    for (GameClient* c : {&a, &b}) {
      EXPECT_TRUE(c->roomInfo(*room));
      c->join(*room);
      EXPECT_TRUE(c->ws.waitFor(KvMessage::Room_Join_User_Rsp));
    }
    EXPECT_TRUE(server->waitChargesAnswered());
    return *room;
  }

  // The start ordered by A, and the clients entering the game screen in the
  // order given (the first one gets in-game seat 0 and the first turn).
  void startAndEnter(GameClient& a, GameClient& b, uint32_t room, const std::vector<GameClient*>& order) {
    EXPECT_TRUE(a.startWhenPaid());
    EXPECT_TRUE(b.ws.waitFor(KvMessage::Room_Start_Game_Rsp));
    for (GameClient* c : order) {
      c->enter(room);
      EXPECT_TRUE(c->ws.waitFor(KvMessage::Get_User_Info_Rsp)) << c->uid;
    }
    for (GameClient* c : order) EXPECT_TRUE(c->ws.waitFor(KvMessage::Start_Game_Rsp)) << c->uid;
  }

  // `stayer` is told that the seat `seat` went under trusteeship (true) or
  // came back (false).
  static void expectTrust(GameClient& stayer, bool trust, uint32_t seat) {
    auto t = stayer.ws.waitMatching([&](const Frame& f) {
      KvMessage::TrusteeshipRsp r;
      return f.id == KvMessage::Trusteeship_Rsp && r.ParseFromString(f.body) && r.trust() == trust;
    });
    ASSERT_TRUE(t) << "no trusteeship frame with trust " << trust;
    KvMessage::TrusteeshipRsp r;
    r.ParseFromString(t->body);
    EXPECT_EQ(r.seatid(), seat);
  }

  // The quitter leaves the running game; the other one wins it.
  static void quitAndWin(GameClient& quitter, GameClient& winner) {
    quitter.ws.send(KvMessage::Quit_Req);
    auto end = winner.ws.waitMessage<KvMessage::EndGameRsp>(KvMessage::Eng_Game_Rsp, kWaitMs);
    ASSERT_TRUE(end);
    ASSERT_EQ(end->money_size(), 2);
    EXPECT_EQ(end->money(0), 190u);
  }

  std::vector<Call> stopAndReadWallet() {
    EXPECT_EQ(server->stop(SIGTERM), 0);
    return backend.walletCalls();
  }

  std::string metrics() { return HttpCall(server->gmPort(), "GET", "/metrics").body; }
  // Waits (bounded) until the metrics page holds `line`.
  bool waitMetric(const std::string& line) {
    for (int i = 0; i < 2000; ++i) {
      if (metrics().find("\n" + line + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  FakeBackend backend{kSecret};
  std::unique_ptr<ServerProcess> server;
};

bool HasLine(const std::string& page, const std::string& line) {
  return page.find("\n" + line + "\n") != std::string::npos;
}

TEST_F(Reconnect, SeatedBeforeTheStartComesBackToItsSeatAndPlays) {
  auto a = client("7101");
  auto b = client("7102");
  const uint32_t room = seatBoth(*a, *b);
  b->ws.drop();
  expectTrust(*a, true, 1);
  EXPECT_TRUE(HasLine(metrics(), "vantor_players_away 1"));

  auto back = client("7102");
  auto info = back->roomInfo(room);
  ASSERT_TRUE(info) << "the seat list is the answer of the return";
  ASSERT_EQ(info->playerid_size(), 2);
  EXPECT_EQ(info->playerid(1), "7102");
  expectTrust(*a, false, 1);
  const std::string page = metrics();
  EXPECT_TRUE(HasLine(page, "vantor_players_away 0"));
  EXPECT_TRUE(HasLine(page, "vantor_away_returns_total 1"));

  startAndEnter(*a, *back, room, {a.get(), back.get()});
  quitAndWin(*a, *back);
  EXPECT_EQ(stopAndReadWallet(), (std::vector<Call>{charge(7101, 100), charge(7102, 100), {{7102, 190}, {7102, 10}}}));
}

// A client that stops beating (a frozen app, a half-dead socket) is closed
// by the idle check or found by the sweep: it is kept all the same.
TEST_F(Reconnect, ASilentPlayerIsKeptLikeADroppedOne) {
  auto a = client("7151");
  auto b = client("7152");
  const uint32_t room = seatBoth(*a, *b);
  b->ws.stopHeartbeat();
  auto away = a->ws.waitMatching(
      [](const Frame& f) {
        KvMessage::TrusteeshipRsp r;
        return f.id == KvMessage::Trusteeship_Rsp && r.ParseFromString(f.body) && r.trust();
      },
      kWaitMs);
  ASSERT_TRUE(away) << "the silent player was not marked away";
  EXPECT_TRUE(b->ws.waitClosed(kWaitMs)) << "its connection is closed all the same";
  EXPECT_TRUE(a->ws.quietFor(KvMessage::Room_Quit_Rsp, 0));

  auto back = client("7152");
  auto info = back->roomInfo(room);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->playerid_size(), 2);
  startAndEnter(*a, *back, room, {a.get(), back.get()});
  quitAndWin(*a, *back);
  EXPECT_EQ(stopAndReadWallet(), (std::vector<Call>{charge(7151, 100), charge(7152, 100), {{7152, 190}, {7152, 10}}}));
}

TEST_F(Reconnect, WaitingInMatchmakingKeepsItsPlaceAndIsMatched) {
  auto b = client("7202");
  b->create(2, 2, 100);
  ASSERT_TRUE(b->ws.waitFor(KvMessage::Room_Info_Rsp));
  ASSERT_TRUE(server->waitChargesAnswered());
  b->ws.drop();
  ASSERT_TRUE(waitMetric("vantor_players_away 1"));

  auto back = client("7202");
  back->create(2, 2, 100);  // what a client sends on opening the game again
  auto info = back->ws.waitMessage<KvMessage::RoomInfoRsp>(KvMessage::Room_Info_Rsp);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->playerid_size(), 1);
  EXPECT_EQ(info->playerid(0), "7202");

  auto a = client("7201");
  a->create(2, 2, 100);
  auto pair = a->ws.waitMessage<KvMessage::RoomInfoRsp>(KvMessage::Room_Info_Rsp);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->playerid_size(), 2) << "matched with the player who came back";
  for (GameClient* c : {back.get(), a.get()}) ASSERT_TRUE(c->ws.waitFor(KvMessage::Room_Start_Game_Rsp, kWaitMs));
  for (GameClient* c : {back.get(), a.get()}) {
    c->enter(0);
    ASSERT_TRUE(c->ws.waitFor(KvMessage::Get_User_Info_Rsp));
  }
  ASSERT_TRUE(a->ws.waitFor(KvMessage::Start_Game_Rsp));
  a->ws.send(KvMessage::Quit_Req);
  auto end = back->ws.waitMessage<KvMessage::EndGameRsp>(KvMessage::Eng_Game_Rsp, kWaitMs);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->money(0), 200u);
  // Charged once: the return did not queue the player a second time.
  EXPECT_EQ(stopAndReadWallet(), (std::vector<Call>{charge(7202, 100), charge(7201, 100), {{7202, 200}}}));
}

TEST_F(Reconnect, OnTheWayToTheGameScreenIsToldToEnterIt) {
  auto a = client("7301");
  auto b = client("7302");
  const uint32_t room = seatBoth(*a, *b);
  ASSERT_TRUE(a->startWhenPaid());
  ASSERT_TRUE(b->ws.waitFor(KvMessage::Room_Start_Game_Rsp));
  a->enter(room);
  ASSERT_TRUE(a->ws.waitFor(KvMessage::Get_User_Info_Rsp));
  b->ws.drop();  // before it entered the game screen
  expectTrust(*a, true, 1);

  auto back = client("7302");
  ASSERT_TRUE(back->roomInfo(room));
  ASSERT_TRUE(back->ws.waitFor(KvMessage::Room_Start_Game_Rsp)) << "told that the start was ordered";
  back->enter(room);
  auto screen = back->ws.waitMessage<KvMessage::GetUserInfoRsp>(KvMessage::Get_User_Info_Rsp);
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->selfseatid(), 1u);
  ASSERT_TRUE(back->ws.waitFor(KvMessage::Start_Game_Rsp)) << "its arrival started the game";
  quitAndWin(*a, *back);
  EXPECT_EQ(stopAndReadWallet(), (std::vector<Call>{charge(7301, 100), charge(7302, 100), {{7302, 190}, {7302, 10}}}));
}

// In a running game the return gets the game screen and the board, with
// whose turn it is and the time left of it.
struct InGame {
  const char* name;
  bool ownTurn;  // the dropping player holds the first turn
};

void PrintTo(const InGame& c, std::ostream* os) { *os << c.name; }

class ReconnectInGame : public Reconnect, public ::testing::WithParamInterface<InGame> {};

TEST_P(ReconnectInGame, ComesBackToTheBoardAndTheTurn) {
  auto a = client("7401");
  auto b = client("7402");
  const uint32_t room = seatBoth(*a, *b);
  const bool own = GetParam().ownTurn;
  startAndEnter(*a, *b, room, own ? std::vector<GameClient*>{b.get(), a.get()} : std::vector<GameClient*>{a.get(), b.get()});
  const uint32_t seatB = own ? 0 : 1;
  b->ws.drop();
  expectTrust(*a, true, seatB);

  auto back = client("7402");
  KvMessage::RoomInfoReq again;
  again.set_roomid(room);
  again.set_uid("7402");
  back->ws.send(KvMessage::Room_Info_Req, again);
  auto screen = back->ws.waitMessage<KvMessage::GetUserInfoRsp>(KvMessage::Get_User_Info_Rsp);
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->selfseatid(), seatB);
  EXPECT_EQ(screen->playerid_size(), 2);
  auto resume = back->ws.waitMessage<KvMessage::ResumeRsp>(KvMessage::Resume_Rsp);
  ASSERT_TRUE(resume);
  EXPECT_EQ(resume->selfseatid(), seatB);
  EXPECT_EQ(resume->seatid(), 0u) << "the first turn is still running";
  EXPECT_EQ(resume->step(), 1u);
  EXPECT_GE(resume->castsecond(), 1u);
  EXPECT_LE(resume->castsecond(), 10u);
  ASSERT_EQ(resume->players_size(), 2);
  for (const auto& p : resume->players()) EXPECT_EQ(p.planes_size(), 4);
  EXPECT_EQ(resume->trustseats_size(), 0) << "its own choice (no trusteeship) is back";
  expectTrust(*a, false, seatB);

  quitAndWin(*a, *back);
  EXPECT_EQ(stopAndReadWallet(), (std::vector<Call>{charge(7401, 100), charge(7402, 100), {{7402, 190}, {7402, 10}}}));
}

INSTANTIATE_TEST_SUITE_P(Turns, ReconnectInGame,
                         ::testing::Values(InGame{"DuringAnotherPlayersTurn", false}, InGame{"DuringItsOwnTurn", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Reconnect, AGameThatEndsWhileItIsAwayPaysItAsRanked) {
  auto a = client("7501");
  auto b = client("7502");
  const uint32_t room = seatBoth(*a, *b);
  startAndEnter(*a, *b, room, {a.get(), b.get()});
  b->ws.drop();
  expectTrust(*a, true, 1);
  a->ws.send(KvMessage::Quit_Req);  // the away player is left alone: it wins
  ASSERT_TRUE(waitMetric("vantor_games_finished_total{mode=\"classic\"} 1"));

  // Nothing is held for it any more: its request is handled as any other
  // (a new room for it, where a kept player would be refused one).
  auto back = client("7502");
  EXPECT_TRUE(back->create(1, 2, 100));
  EXPECT_TRUE(back->ws.quietFor(KvMessage::Resume_Rsp, 300));
  EXPECT_EQ(stopAndReadWallet(), (std::vector<Call>{charge(7501, 100), charge(7502, 100), {{7502, 190}, {7502, 10}}}));
}

TEST_F(Reconnect, AWindowThatRunsOutBeforeTheStartRefundsTheSeat) {
  auto a = client("7601");
  auto b = client("7602");
  const uint32_t room = seatBoth(*a, *b);
  b->ws.drop();
  expectTrust(*a, true, 1);
  auto quit = a->ws.waitMessage<KvMessage::RoomQuitUserRsp>(KvMessage::Room_Quit_Rsp, kWaitMs);
  ASSERT_TRUE(quit) << "the seat is given up when the window ends";
  EXPECT_EQ(quit->uid(), "7602");
  EXPECT_TRUE(HasLine(metrics(), "vantor_away_expired_total 1"));

  // After the window the user is a new player: a lobby member, not seated.
  auto late = client("7602");
  auto info = late->roomInfo(room);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->playerid_size(), 1);
  EXPECT_EQ(info->playerid(0), "7601");
  EXPECT_EQ(stopAndReadWallet(), (std::vector<Call>{charge(7601, 100), charge(7602, 100), {{7602, 100}}, {{7601, 100}}}));
}

TEST_F(Reconnect, AWindowThatRunsOutInAGameForfeitsTheFee) {
  auto a = client("7701");
  auto b = client("7702");
  const uint32_t room = seatBoth(*a, *b);
  startAndEnter(*a, *b, room, {a.get(), b.get()});
  b->ws.drop();
  expectTrust(*a, true, 1);
  // Played for meanwhile; at the window's end it leaves as a runner and the
  // one still there wins.
  auto end = a->ws.waitMessage<KvMessage::EndGameRsp>(KvMessage::Eng_Game_Rsp, kWaitMs);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->money(0), 190u);
  EXPECT_EQ(stopAndReadWallet(), (std::vector<Call>{charge(7701, 100), charge(7702, 100), {{7701, 190}, {7701, 10}}}));
}

TEST_F(Reconnect, WithoutAWindowADroppedSeatLeavesAtOnce) {
  server->stop(SIGTERM);
  startServer(0);
  auto a = client("7801");
  auto b = client("7802");
  seatBoth(*a, *b);
  b->ws.drop();
  auto quit = a->ws.waitMessage<KvMessage::RoomQuitUserRsp>(KvMessage::Room_Quit_Rsp);
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->uid(), "7802");
  EXPECT_TRUE(a->ws.quietFor(KvMessage::Trusteeship_Rsp, 300));
  EXPECT_EQ(stopAndReadWallet(), (std::vector<Call>{charge(7801, 100), charge(7802, 100), {{7802, 100}}, {{7801, 100}}}));
}

}  // namespace
