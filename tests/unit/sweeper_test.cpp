// The heartbeat sweeper and the in-room text relay.
#include "Module/Sweeper.h"

#include "LobbyFixture.h"

namespace {

using namespace Module;
using testing_support::FakeConn;

class SweeperTest : public testing_support::LobbyFixture {
 protected:
  void TearDown() override {
    StopSweeper();
    LobbyFixture::TearDown();
  }
};

struct SilenceCase {
  const char* name;
  // How long before the pass the player last showed life; none: never.
  std::optional<std::chrono::microseconds> silentFor;
  bool removed;
};

class SilenceTest : public SweeperTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(SilenceTest, OnlyPlayersSilentForMoreThanTwentySecondsAreRemoved) {
  const SilenceCase& c = GetParam();
  locked([&] {
    auto room = makeRoom(3);
    auto p = makePlayer("1", room, -1, StLobby);
    const auto now = Clock::now();
    if (c.silentFor)
      p->LastHeartbeat = now - *c.silentFor;
    else
      p->LastHeartbeat.reset();
    SweepAt(now);
    EXPECT_EQ(GamePlayers.count("1"), c.removed ? 0u : 1u);
    EXPECT_EQ(UserClientIds.count("1"), c.removed ? 0u : 1u);
    EXPECT_EQ(ClientUserIds.count(connOf("1")), c.removed ? 0u : 1u);
    // A removed player's socket would otherwise stay open for good.
    EXPECT_EQ(connOf("1")->closed(), c.removed);
  });
}

const auto kSecond = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::milliseconds(1));

INSTANTIATE_TEST_SUITE_P(Boundary, SilenceTest,
                         ::testing::Values(SilenceCase{"Exactly20", kSecond * 20, false},
                                           SilenceCase{"Twenty0Point1", kSecond * 20 + kSecond / 10, true},
                                           SilenceCase{"NeverStamped", std::nullopt, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SweeperTest, TheRepeatingSweepRemovesASilentSpectatorFromItsRoom) {
  RoomPtr room;
  locked([&] {
    room = makeRoom(3);
    // Stamped ahead of time, so that no pass can find it silent.
    makePlayer("1", room, 0, StSeated)->LastHeartbeat = Clock::now() + std::chrono::hours(1);
    auto quiet = makePlayer("2", room, -1, StLobby);
    room->GzPlayers.push_back(quiet);
    quiet->LastHeartbeat.reset();
    ClearSocket();
  });
  ASSERT_TRUE(runUntil([] { return GamePlayers.count("2") == 0; }));
  locked([&] {
    EXPECT_TRUE(room->GzPlayers.empty());
    EXPECT_EQ(connOf("1")->framesWithId(KvMessage::Quit_Rsq).size(), 1u);
  });
  waitOnGameClock(65);  // two more passes, 30 game seconds apart
  locked([&] { EXPECT_EQ(GamePlayers.count("1"), 1u); });
  EXPECT_EQ(connOf("1")->framesWithId(KvMessage::Quit_Rsq).size(), 1u) << "the spectator left once";
}

// Seats of a start that their players never took (listed by an operator's
// start, never registered) all go in one pass, whatever their number; what
// is left of the room is looked at once.
struct GhostCase {
  const char* name;
  int ghosts;
  int arrived;          // registered players seated ahead of the ghosts, in the game screen
  bool startOrdered;    // the room waits for its listed players
  bool ghostHomeowner;  // the homeowner is the first ghost
  int64_t status;       // the room's afterwards
  size_t seatsLeft;
  size_t refunds;       // wallet entries: ghosts held no fee, a dissolution refunds those who came
};

class GhostSeatTest : public SweeperTest, public ::testing::WithParamInterface<GhostCase> {};

TEST_P(GhostSeatTest, AreGivenUpInOnePassAndEveryOneIsAnnounced) {
  const GhostCase& c = GetParam();
  locked([&] {
    auto room = makeRoom(3);
    int64_t key = 0;
    for (int i = 0; i < c.arrived; ++i, ++key) {
      auto p = makePlayer(std::to_string(900 + i), room, static_cast<int>(key), c.startOrdered ? StPlaying : StSeated);
      p->SeatId = static_cast<uint32_t>(i);
    }
    std::vector<PlayerPtr> ghosts;
    for (int i = 0; i < c.ghosts; ++i, ++key) {
      auto g = std::make_shared<GamePlayer>();
      g->Uid = std::to_string(10000 + i);
      g->GameRoom = room;
      room->Players[key] = g;
      ghosts.push_back(g);
    }
    room->Homeowner = c.ghostHomeowner ? 10000 : 900;
    if (c.startOrdered) {
      room->StartPlayerNum = static_cast<int64_t>(room->Players.size());
      room->PlayerNum = c.arrived;
    }
    SweepAt(Clock::now());
    EXPECT_EQ(room->Status, c.status);
    EXPECT_EQ(room->Players.size(), c.seatsLeft);
    for (const auto& g : ghosts) EXPECT_NE(g->GameRoom, room);
    for (int i = 0; i < c.arrived && c.seatsLeft > 0; ++i) {
      auto heard = connOf(std::to_string(900 + i));
      // Each ghost's leave once, to the seats (and spectators) of a start
      // and to the lobby.
      EXPECT_EQ(heard->framesWithId(KvMessage::Room_Quit_Rsp).size(), static_cast<size_t>(c.ghosts));
      EXPECT_EQ(heard->framesWithId(KvMessage::Quit_Rsq).size(), c.startOrdered ? static_cast<size_t>(c.ghosts) : 0u);
    }
    if (c.seatsLeft > 0) {
      EXPECT_EQ(room->Homeowner, 900) << "the role passed to a player who is there";
    }
    if (c.startOrdered && c.seatsLeft >= 2) {
      EXPECT_EQ(room->StartPlayerNum, static_cast<int64_t>(c.seatsLeft));
      EXPECT_EQ(room->GameEnd, 1) << "everyone left had arrived: the game began";
    }
  });
  size_t entries = 0;
  for (const auto& call : walletCalls()) entries += call.size();
  EXPECT_EQ(entries, c.refunds);
}

INSTANTIATE_TEST_SUITE_P(
    Seats, GhostSeatTest,
    ::testing::Values(GhostCase{"ManyGhostsNobodyCame", 5000, 0, true, true, 1, 0, 0},
                      GhostCase{"ManyGhostsTwoArrived", 5000, 2, true, true, 2, 2, 0},
                      GhostCase{"ManyGhostsOneArrived", 5000, 1, true, false, 1, 0, 1},
                      GhostCase{"GhostsInALobby", 300, 1, false, true, 2, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A lobby that its creator opened and nobody sat in: once no connection
// speaks for the creator (the connection went on as another user, or the
// record was left behind), the creator turns silent and the sweep frees the
// room. A creator who still beats keeps it.
struct AbandonedCase {
  const char* name;
  bool connectionGone;
  bool beats;
  bool freed;
};

class AbandonedLobbyTest : public SweeperTest, public ::testing::WithParamInterface<AbandonedCase> {};

TEST_P(AbandonedLobbyTest, IsFreedOnceItsCreatorIsGone) {
  const AbandonedCase& c = GetParam();
  locked([&] {
    RoomInit(1, 4);
    auto conn = std::make_shared<FakeConn>();
    KvMessage::CreateGameReq m;
    m.set_mode(1);
    m.set_playernum(2);
    m.set_uid("41");
    m.set_money(100);
    CreateGameReq(conn, m.SerializeAsString());
    auto room = gameRooms.at(1);
    ASSERT_EQ(room->Status, 2);
    auto creator = FindPlayer("41");
    ASSERT_TRUE(creator);
    if (c.connectionGone) {
      UserClientIds.erase("41");
      ClientUserIds.erase(conn);
    }
    const auto later = Clock::now() + Seconds(25);
    if (c.beats) creator->LastHeartbeat = later;
    SweepAt(later);
    EXPECT_EQ(room->Status, c.freed ? 1 : 2);
    EXPECT_EQ(FindPlayer("41") != nullptr, !c.freed);
  });
}

INSTANTIATE_TEST_SUITE_P(Creators, AbandonedLobbyTest,
                         ::testing::Values(AbandonedCase{"NoConnectionSilent", true, false, true},
                                           AbandonedCase{"ConnectedSilent", false, false, true},
                                           AbandonedCase{"ConnectedBeating", false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SweeperTest, TextReachesSeatsAndSpectatorsOnly) {
  locked([&] {
    auto room = makeRoom(3);
    makePlayer("1", room, 0, StSeated);
    makePlayer("2", room, 1, StSeated);
    auto spectator = makePlayer("3", room, -1, StLobby);
    room->GzPlayers.push_back(spectator);
    makePlayer("4", room, -1, StLobby);  // lobby member, neither seated nor watching
    auto watcher = freshConn();
    GetUserInfo(watcher, userInfo(3));

    KvMessage::SendMsgReq req;
    req.set_data("hello");
    SendDataReq(connOf("2"), req.SerializeAsString());
    SendDataReq(freshConn(), req.SerializeAsString());  // no player: dropped

    for (const char* uid : {"1", "2", "3"}) {
      auto got = connOf(uid)->messages<KvMessage::SendMsgRsp>(KvMessage::Send_Msg_Rsp);
      ASSERT_EQ(got.size(), 1u) << uid;
      EXPECT_EQ(got[0].data(), "hello");
      EXPECT_EQ(got[0].uid(), "2");
    }
    EXPECT_EQ(watcher->framesWithId(KvMessage::Send_Msg_Rsp).size(), 1u);
    EXPECT_TRUE(connOf("4")->framesWithId(KvMessage::Send_Msg_Rsp).empty());
  });
}

TEST_F(SweeperTest, TextLongerThanTheCapIsRefusedAndRelayedToNobody) {
  Base::Settings s = Base::settings();
  s.chatMaxBytes = 8;
  Base::SetSettings(s);
  locked([&] {
    auto room = makeRoom(3);
    makePlayer("1", room, 0, StSeated);
    makePlayer("2", room, 1, StSeated);
    for (const auto& [text, relayed] : {std::pair{std::string(8, 'a'), true}, std::pair{std::string(9, 'a'), false}}) {
      connOf("1")->clear();
      connOf("2")->clear();
      KvMessage::SendMsgReq req;
      req.set_data(text);
      SendDataReq(connOf("2"), req.SerializeAsString());
      EXPECT_EQ(connOf("1")->framesWithId(KvMessage::Send_Msg_Rsp).size(), relayed ? 1u : 0u) << text.size();
      EXPECT_EQ(connOf("2")->framesWithId(KvMessage::Send_Msg_Rsp).size(), relayed ? 1u : 0u) << text.size();
      EXPECT_EQ(connOf("2")->errors(), relayed ? std::vector<std::string>{} : std::vector<std::string>{kChatTooLong});
    }
  });
}

}  // namespace
