// What one connection may make the server write to a whole room: a bucket of
// requests per connection, refilled on the game clock; leaves always go
// through.
#include "Module/Fanout.h"

#include <functional>

#include "LobbyFixture.h"

namespace {

using namespace Module;
using testing_support::FakeConn;

class FanoutTest : public testing_support::LobbyFixture {
 public:
  using LobbyFixture::roomInfo;
  using LobbyFixture::userInfo;

 protected:
  // A bucket of `burst` that refills `perSecond` a game second; the game
  // second is an hour unless given, so that nothing refills while a test
  // that reads the clock runs.
  void budget(int64_t burst, int64_t perSecond, std::chrono::milliseconds second = std::chrono::hours(1)) {
    Base::Settings s = Base::settings();
    s.fanoutBurst = burst;
    s.fanoutPerSecond = perSecond;
    s.second = second;
    Base::SetSettings(s);
  }
  size_t tooFrequent(const std::shared_ptr<FakeConn>& c) const {
    size_t n = 0;
    for (const auto& e : c->errors()) n += e == kTooFrequent;
    return n;
  }
};

std::string chat(const std::string& text) {
  KvMessage::SendMsgReq m;
  m.set_data(text);
  return m.SerializeAsString();
}

std::string trust(bool on) {
  KvMessage::TrusteeshipReq m;
  m.set_trust(on);
  return m.SerializeAsString();
}

std::string invite() {
  KvMessage::RoomInviteReq m;
  m.set_uid("1");
  m.set_chatroomid(55);
  m.set_roomid(3);
  return m.SerializeAsString();
}

struct FanoutCase {
  const char* name;
  // Builds room 3 and returns the connection whose requests are counted.
  std::function<std::shared_ptr<FakeConn>(FanoutTest&)> setup;
  // One request on that connection (request number i).
  std::function<void(FanoutTest&, const std::shared_ptr<FakeConn>&, int i)> send;
  // What the room (or the requester, where the room hears nothing directly)
  // was sent because of those requests.
  std::function<size_t(FanoutTest&, const std::shared_ptr<FakeConn>&)> heard;
};

class FanoutCaseTest : public FanoutTest, public ::testing::WithParamInterface<FanoutCase> {};

// The first `burst` requests go through; the rest are refused with the
// error text and cause nothing in the room.
TEST_P(FanoutCaseTest, RequestsBeyondTheBucketAreRefusedAndReachNobody) {
  const FanoutCase& c = GetParam();
  constexpr int kBurst = 5, kExtra = 7;
  budget(kBurst, 1);
  locked([&] {
    auto conn = c.setup(*this);
    for (int i = 0; i < kBurst + kExtra; ++i) c.send(*this, conn, i);
    EXPECT_EQ(tooFrequent(conn), static_cast<size_t>(kExtra));
    EXPECT_EQ(c.heard(*this, conn), static_cast<size_t>(kBurst));
  });
}

RoomPtr twoSeated(FanoutTest& t, uint32_t state) {
  auto room = t.makeRoom(3);
  t.makePlayer("1", room, 0, state);
  t.makePlayer("2", room, 1, state);
  return room;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, FanoutCaseTest,
    ::testing::Values(
        FanoutCase{"Chat",
                   [](FanoutTest& t) {
                     twoSeated(t, StSeated);
                     return t.connOf("1");
                   },
                   [](FanoutTest&, const std::shared_ptr<FakeConn>& c, int) { SendDataReq(c, chat("hi")); },
                   [](FanoutTest& t, const std::shared_ptr<FakeConn>&) { return t.connOf("2")->framesWithId(KvMessage::Send_Msg_Rsp).size(); }},
        FanoutCase{"Trusteeship",
                   [](FanoutTest& t) {
                     twoSeated(t, StPlaying)->GameEnd = 1;
                     return t.connOf("1");
                   },
                   [](FanoutTest&, const std::shared_ptr<FakeConn>& c, int i) { Trusteeship(c, trust(i % 2 == 0)); },
                   [](FanoutTest& t, const std::shared_ptr<FakeConn>&) { return t.connOf("2")->framesWithId(KvMessage::Trusteeship_Rsp).size(); }},
        FanoutCase{"ArrivalNotice",
                   [](FanoutTest& t) {
                     auto room = twoSeated(t, StPlaying);
                     room->GameEnd = 1;
                     t.makePlayer("3", room, -1, StLobby);
                     return t.connOf("3");
                   },
                   [](FanoutTest& t, const std::shared_ptr<FakeConn>& c, int) { GetUserInfo(c, t.userInfo(3)); },
                   [](FanoutTest& t, const std::shared_ptr<FakeConn>&) { return t.connOf("2")->framesWithId(KvMessage::Join_Room_Info_Rsp).size(); }},
        FanoutCase{"AnonymousWatcher",
                   [](FanoutTest& t) {
                     twoSeated(t, StPlaying)->GameEnd = 1;
                     return std::make_shared<FakeConn>();
                   },
                   [](FanoutTest& t, const std::shared_ptr<FakeConn>& c, int) { GetUserInfo(c, t.userInfo(3)); },
                   [](FanoutTest& t, const std::shared_ptr<FakeConn>&) { return t.connOf("2")->framesWithId(KvMessage::Join_Room_Info_Rsp).size(); }},
        FanoutCase{"Invite",
                   [](FanoutTest& t) {
                     twoSeated(t, StSeated);
                     return t.connOf("1");
                   },
                   [](FanoutTest&, const std::shared_ptr<FakeConn>& c, int) { RoomInviteReq(c, invite()); },
                   // The chat room hears of the invitation through the platform;
                   // the inviter is answered for each one sent.
                   [](FanoutTest& t, const std::shared_ptr<FakeConn>&) { return t.connOf("1")->framesWithId(KvMessage::Room_Invite_Rsp).size(); }},
        FanoutCase{"LobbyEntry",
                   [](FanoutTest& t) {
                     twoSeated(t, StSeated);
                     return std::make_shared<FakeConn>();
                   },
                   // Each request names a new user: the one before leaves first.
                   [](FanoutTest& t, const std::shared_ptr<FakeConn>& c, int i) {
                     RoomInfoReq(c, t.roomInfo(3, std::to_string(100 + i)));
                   },
                   [](FanoutTest&, const std::shared_ptr<FakeConn>& c) {
                     return c->framesWithId(KvMessage::Room_Info_Rsp).size();
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// The refill follows the game clock: `perSecond` a game second, never past
// the burst; leaves are never refused and put the bucket into debt, which
// the next entries pay off.
TEST_F(FanoutTest, TheBucketRefillsOnTheGameClockAndLeavesRunItIntoDebt) {
  budget(4, 2, std::chrono::milliseconds(1000));
  auto conn = std::make_shared<FakeConn>();
  const auto t0 = Clock::now();
  const auto at = [&](double gameSeconds) {
    return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gameSeconds));
  };
  struct Step {
    double at;          // game seconds after t0
    bool debit;         // a leave
    bool expectTaken;   // for a request
  };
  const Step steps[] = {
      {0, false, true},   {0, false, true},     {0, false, true},  {0, false, true},  // the burst
      {0, false, false},                                                            // empty
      {0.25, false, false},                                                         // half a token
      {0.5, false, true},                                                           // one refilled
      {0.5, true, true},  {0.5, true, true},                                        // two leaves: -2
      {1.75, false, false},                                                         // -2 + 2.5 = 0.5
      {2.0, false, true},                                                           // 1.0
      {100, false, true}, {100, false, true}, {100, false, true}, {100, false, true},  // refilled to 4 only
      {100, false, false},
      {100, true, true},  {100, true, true},  {100, true, true},  {100, true, true},
      {100, true, true},  {100, true, true},  // the debt stops at minus the burst
      {102, false, false},                    // -4 + 4 = 0
      {102.5, false, true},
  };
  locked([&] {
    int i = 0;
    for (const Step& s : steps) {
      if (s.debit)
        Fanout::Debit(conn, at(s.at));
      else
        EXPECT_EQ(Fanout::Take(conn, at(s.at)), s.expectTaken) << "step " << i << " at " << s.at;
      ++i;
    }
  });
}

TEST_F(FanoutTest, LeavesGoThroughWithAnEmptyBucket) {
  budget(2, 1);
  locked([&] {
    auto room = makeRoom(3);
    makePlayer("1", room, 0, StSeated);
    makePlayer("2", room, 1, StSeated);
    auto c = connOf("1");
    SendDataReq(c, chat("a"));
    SendDataReq(c, chat("b"));
    SendDataReq(c, chat("c"));
    EXPECT_EQ(tooFrequent(c), 1u);
    RoomQuitReq(c, "");
    EXPECT_EQ(room->Players.count(0), 0u) << "the leave was not refused";
    EXPECT_EQ(connOf("2")->framesWithId(KvMessage::Room_Quit_Rsp).size(), 1u);
    EXPECT_EQ(tooFrequent(c), 1u);
  });
}

TEST_F(FanoutTest, TheBucketOfAClosedConnectionIsForgotten) {
  budget(2, 1);
  locked([&] {
    auto gone = std::make_shared<FakeConn>();
    auto kept = std::make_shared<FakeConn>();
    Fanout::Take(gone);
    Fanout::Take(kept);
    EXPECT_EQ(Fanout::Tracked(), 2u);
    gone.reset();
    Fanout::Prune();
    EXPECT_EQ(Fanout::Tracked(), 1u);
    // A new connection gets a full bucket, whatever the address it reuses.
    auto fresh = std::make_shared<FakeConn>();
    EXPECT_TRUE(Fanout::Take(fresh));
    EXPECT_TRUE(Fanout::Take(fresh));
    EXPECT_FALSE(Fanout::Take(fresh));
  });
}

}  // namespace
