#include "GmWeb/Frame.h"

#include <gtest/gtest.h>

#include "FakeConn.h"
#include "Message.pb.h"
#include "MessageID.pb.h"
#include "Module/Game.h"
#include "Module/Heartbeat.h"

namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(Frame, PackTable) {
  struct Case {
    int16_t id;
    std::string body;
    std::string frame;
  };
  const std::vector<Case> cases = {
      {64, "", bytes({0, 0, 0, 2, 0, 0x40})},
      {50, "ab", bytes({0, 0, 0, 4, 0, 50, 'a', 'b'})},
      {1001, "x", bytes({0, 0, 0, 3, 0x03, 0xE9, 'x'})},
      {-1, "", bytes({0, 0, 0, 2, 0xFF, 0xFF})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GmWeb::packageData2(c.id, c.body, static_cast<int64_t>(c.body.size())), c.frame) << c.id;
    auto u = GmWeb::unpkgData2(c.frame);
    EXPECT_EQ(u.id, static_cast<uint16_t>(c.id));
    EXPECT_EQ(u.body, c.body);
    EXPECT_EQ(u.length, c.body.size() + 2);
  }
}

TEST(Frame, WrongLengthFieldIsNotRead) {
  auto u = GmWeb::unpkgData2(bytes({0x7f, 0, 0, 9, 0, 6, 0x0a, 0x01, '2'}));
  EXPECT_EQ(u.id, 6);
  KvMessage::MoveReq req;
  ASSERT_TRUE(req.ParseFromString(u.body));
  EXPECT_EQ(req.planeid(), "2");
}

class FrameDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lk(Module::GameMutex());
    Module::ResetWorld();
    GmWeb::InitCmdExector();
  }
  std::shared_ptr<testing_support::FakeConn> conn = std::make_shared<testing_support::FakeConn>();
};

TEST_F(FrameDispatch, HeartbeatAnswerIsSixBytes) {
  std::string frame;
  struct Capture : GmWeb::Conn {
    std::string* out;
    void Write(std::string f) override { *out = f; }
    uint64_t Id() const override { return 0; }
  };
  auto c = std::make_shared<Capture>();
  c->out = &frame;
  EXPECT_TRUE(GmWeb::Dispatch(c, bytes({0, 0, 0, 2, 0, 1})));
  EXPECT_EQ(frame, bytes({0, 0, 0, 2, 0, 0x40}));
}

TEST_F(FrameDispatch, ShortFramesAndUnknownIdsAreDropped) {
  for (const std::string& f : {bytes({}), bytes({0, 0, 0, 2, 0}), bytes({0, 0, 0, 2, 0, 0}), bytes({0, 0, 0, 2, 0, 2}),
                               bytes({0, 0, 0, 2, 0, 64}), bytes({0, 0, 0, 2, 0xff, 0xff})})
    EXPECT_TRUE(GmWeb::Dispatch(conn, f));
  EXPECT_TRUE(conn->frames().empty());
}

TEST_F(FrameDispatch, TableHasTheTwentyOneRequests) {
  std::set<int16_t> ids;
  for (const auto& [id, _] : GmWeb::CmdExector()) ids.insert(id);
  EXPECT_EQ(ids, (std::set<int16_t>{1, 3, 5, 6, 9, 14, 16, 23, 26, 27, 33, 44, 45, 46, 48, 51, 54, 56, 58, 60, 62}));
}

TEST_F(FrameDispatch, ErrorMessageAndHeartbeatStamp) {
  GmWeb::BroadErrorMsg("金币不足", conn);
  ASSERT_EQ(conn->errors(), std::vector<std::string>{"金币不足"});
  auto p = std::make_shared<Module::GamePlayer>();
  p->Uid = "7";
  {
    std::lock_guard<std::mutex> lk(Module::GameMutex());
    Module::GamePlayers["7"] = p;
    Module::Register("7", conn);
  }
  ASSERT_TRUE(GmWeb::Dispatch(conn, bytes({0, 0, 0, 2, 0, 1})));
  EXPECT_TRUE(p->LastHeartbeat.has_value());
  EXPECT_EQ(conn->framesWithId(64).size(), 1u);
}

TEST_F(FrameDispatch, BroadcastsReachTheirAudiences) {
  auto room = std::make_shared<Module::GameRoom>();
  std::map<std::string, std::shared_ptr<testing_support::FakeConn>> conns;
  auto add = [&](const std::string& uid) {
    auto p = std::make_shared<Module::GamePlayer>();
    p->Uid = uid;
    conns[uid] = std::make_shared<testing_support::FakeConn>();
    Module::Register(uid, conns[uid]);
    room->RoomPlayers[uid] = p;
    return p;
  };
  room->Players[0] = add("1");
  room->Players[2] = add("2");
  add("3");  // lobby member only
  auto watcher = std::make_shared<Module::GamePlayer>();
  auto wconn = std::make_shared<testing_support::FakeConn>();
  watcher->WatchConn = wconn;
  room->GzPlayers.push_back(watcher);

  GmWeb::BroadInfo(room, 12, "b");
  EXPECT_EQ(conns["1"]->frames().size(), 1u);
  EXPECT_EQ(conns["2"]->frames().size(), 1u);
  EXPECT_EQ(conns["3"]->frames().size(), 0u);
  EXPECT_EQ(wconn->frames().size(), 1u);

  GmWeb::BroadInfoRoom(room, 21, "");
  EXPECT_EQ(conns["3"]->framesWithId(21).size(), 1u);
  GmWeb::broadInfoExceptUid(room, 22, "", "2");
  EXPECT_EQ(conns["2"]->framesWithId(22).size(), 0u);
  EXPECT_EQ(conns["1"]->framesWithId(22).size(), 1u);
  GmWeb::broadInfoExceptUid(room, 23, "", "nobody");
  for (auto& [_, c] : conns) EXPECT_EQ(c->framesWithId(23).size(), 1u);
}

TEST(Registries, UidNumber) {
  EXPECT_EQ(Module::UidNumber("12345"), 12345);
  EXPECT_EQ(Module::UidNumber("+5"), 5);
  EXPECT_EQ(Module::UidNumber("-5"), -5);
  EXPECT_EQ(Module::UidNumber("12a"), 0);
  EXPECT_EQ(Module::UidNumber(""), 0);
}

}  // namespace
