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
