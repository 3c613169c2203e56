/*
 * Checks the binary framing of messages and the path of a frame through Dispatch to a handler.
 * Plain tests pin the byte layout and the three broadcast audiences. The table of HandlerCase
 * values then drives one parameterised test: it builds a world, lets the case adjust it, clears
 * the recorded frames, dispatches one request and looks at who was answered and what changed.
 * World state is global, so it is changed under the game lock, while the parameterised test calls
 * Dispatch with that lock released. A closing test compares the cases with the dispatch table, so
 * the two have to grow together.
 */
#include "GmWeb/Frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "FakeConn.h"
#include "Message.pb.h"
#include "MessageID.pb.h"
#include "Module/Game.h"
#include "Module/Heartbeat.h"
#include "WalletWorld.h"

namespace {

// Takes ints so that values such as 0xFF can be written without a narrowing error, and appends
// byte by byte so that zero bytes stay in the string instead of ending it.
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
  // A frame is a four-byte big-endian length, a two-byte big-endian id and the body. The length
  // counts the id but not itself: "ab" gives 2 + 2 = 4. Id 1001 is 3 * 256 + 233, hence 0x03 0xE9,
  // and id -1 becomes 0xFF 0xFF.
  const std::vector<Case> cases = {
      {64, "", bytes({0, 0, 0, 2, 0, 0x40})},
      {50, "ab", bytes({0, 0, 0, 4, 0, 50, 'a', 'b'})},
      {1001, "x", bytes({0, 0, 0, 3, 0x03, 0xE9, 'x'})},
      {-1, "", bytes({0, 0, 0, 2, 0xFF, 0xFF})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GmWeb::packageData2(c.id, c.body, static_cast<int64_t>(c.body.size())), c.frame) << c.id;
    auto u = GmWeb::unpkgData2(c.frame);
    // The id goes in signed and comes back unsigned, so -1 has to be compared as 65535.
    EXPECT_EQ(u.id, static_cast<uint16_t>(c.id));
    EXPECT_EQ(u.body, c.body);
    EXPECT_EQ(u.length, c.body.size() + 2);
  }
}

// The length field here claims 0x7f000009 bytes although only five follow it. The id and body must
// still come out whole, which shows that the body is taken from the bytes present and not from the
// claimed length.
TEST(Frame, WrongLengthFieldIsNotRead) {
  auto u = GmWeb::unpkgData2(bytes({0x7f, 0, 0, 9, 0, 6, 0x0a, 0x01, '2'}));
  EXPECT_EQ(u.id, 6);
  // The three body bytes are a protobuf string field: tag 0x0a for field 1, length 1, then the
  // character '2'. Parsing them proves that the body starts right after the id, since a shift of
  // one byte would spoil the message.
  KvMessage::MoveReq req;
  ASSERT_TRUE(req.ParseFromString(u.body));
  EXPECT_EQ(req.planeid(), "2");
}

class FrameDispatch : public ::testing::Test {
 protected:
  // The player and connection registries outlive a single test, so a player registered by one test
  // would still be there in the next without this reset. The command table has to be filled before
  // a test calls Dispatch.
  void SetUp() override {
    std::lock_guard<std::mutex> lk(Module::GameMutex());
    Module::ResetWorld();
    GmWeb::InitCmdExector();
  }
  // GoogleTest constructs a new fixture for each test, so the recorded frames start out empty
  // every time.
  std::shared_ptr<testing_support::FakeConn> conn = std::make_shared<testing_support::FakeConn>();
};

TEST_F(FrameDispatch, HeartbeatAnswerIsSixBytes) {
  std::string frame;
  // Keeps the raw bytes of the last frame written, so that the length field is compared too. A
  // local struct cannot refer to the local variable frame, hence the pointer, which must be set
  // before the first Write.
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

// The inputs are an empty frame, one cut off in the middle of the id, and whole frames with ids 0,
// 2, 64 and 0xffff. Id 64 is the heartbeat's answer, which is no request. Dispatch returns true
// for all of them, so its result does not tell whether a handler ran.
TEST_F(FrameDispatch, ShortFramesAndUnknownIdsAreDropped) {
  for (const std::string& f : {bytes({}), bytes({0, 0, 0, 2, 0}), bytes({0, 0, 0, 2, 0, 0}), bytes({0, 0, 0, 2, 0, 2}),
                               bytes({0, 0, 0, 2, 0, 64}), bytes({0, 0, 0, 2, 0xff, 0xff})})
    EXPECT_TRUE(GmWeb::Dispatch(conn, f));
  EXPECT_TRUE(conn->frames().empty());
}

TEST_F(FrameDispatch, ErrorMessageAndHeartbeatStamp) {
  GmWeb::BroadErrorMsg("金币不足", conn);
  ASSERT_EQ(conn->errors(), std::vector<std::string>{"金币不足"});
  auto p = std::make_shared<Module::GamePlayer>();
  p->Uid = "7";
  {
    // The heartbeat arrives on a connection and the stamp lands on a player, so the player must be
    // in GamePlayers and the connection registered under the same uid. The inner scope releases
    // the mutex before Dispatch is called.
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
  // Gives each uid its own registered connection and makes it a room member, but does not seat it.
  // The caller seats a player by storing the result in Players.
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
  // The watcher has no uid and is not registered, so a broadcast can reach it only through
  // WatchConn.
  auto watcher = std::make_shared<Module::GamePlayer>();
  auto wconn = std::make_shared<testing_support::FakeConn>();
  watcher->WatchConn = wconn;
  room->GzPlayers.push_back(watcher);

  // BroadInfo goes to seats and watchers, and not to a member without a seat. The seats used are 0
  // and 2, so a loop that stopped at the first free seat would miss player 2.
  GmWeb::BroadInfo(room, 12, "b");
  EXPECT_EQ(conns["1"]->frames().size(), 1u);
  EXPECT_EQ(conns["2"]->frames().size(), 1u);
  EXPECT_EQ(conns["3"]->frames().size(), 0u);
  EXPECT_EQ(wconn->frames().size(), 1u);

  // BroadInfoRoom also reaches members without a seat. Frames pile up on the connections from here
  // on, so the checks filter by an id that is new for each broadcast.
  GmWeb::BroadInfoRoom(room, 21, "");
  EXPECT_EQ(conns["3"]->framesWithId(21).size(), 1u);
  GmWeb::broadInfoExceptUid(room, 22, "", "2");
  EXPECT_EQ(conns["2"]->framesWithId(22).size(), 0u);
  EXPECT_EQ(conns["1"]->framesWithId(22).size(), 1u);
  // Excluding a uid that is not in the room excludes nobody: all three members get the frame.
  GmWeb::broadInfoExceptUid(room, 23, "", "nobody");
  for (auto& [_, c] : conns) EXPECT_EQ(c->framesWithId(23).size(), 1u);
}

// ---- Which handler each id reaches ---------------------------------------------
//
// Every id of the dispatch table is sent through Dispatch as a frame, in a world
// where the right handler answers with something no other handler would answer
// to that frame in that world. A table entry that reaches the wrong handler
// fails its own case (or the case of the id it was swapped with).

// The two worlds the cases start from, both in room 7 (homeowner 1000):
// a running game of 1000 (seat 0, whose turn it is to throw) and 1001 (seat 1);
// or an idle room where 1000 and 1001 are seated and 1002 is a lobby member.
enum class World { Game, Lobby };

// Fixture for the handler cases. Its members are public because the callbacks stored in the cases
// work on it from outside the class.
class HandlerWorld : public testing_support::WalletWorld {
 public:
  // Call this once per test, without holding the game lock, since it takes the lock itself.
  // Whatever it causes to be sent stays on the connections until the test clears them.
  void build(World w) {
    locked([&] {
      GmWeb::InitCmdExector();
      Module::Initmap2();
      room = makeRoom(7);
      room->Homeowner = 1000;
      room->RoomType = 1;
      if (w == World::Game) {
        for (int seat = 0; seat < 2; ++seat) {
          auto p = makePlayer(std::to_string(1000 + seat), room, seat, Module::StPlaying);
          givePlanes(p);
          p->SeatId = static_cast<uint32_t>(seat);
          // Seats 0 and 1 take entries 0 and 2 of Maps, so the two players do not share an entry.
          p->GamePlaneIndex = Module::Maps[seat * 2];
          players.push_back(p);
        }
        room->DataList = testing_support::ConstantDice(6);
        room->StartPlayerNum = room->PlayerNum = 2;
        room->GameEnd = 1;
        // Comes last because it starts the turn of players[0], which needs both players seated and
        // the game marked as running.
        Module::broadInfoSz(players[0]);
      } else {
        players.push_back(makePlayer("1000", room, 0, Module::StSeated));
        players.push_back(makePlayer("1001", room, 1, Module::StSeated));
        players.push_back(makePlayer("1002", room, -1, Module::StLobby));
      }
    });
  }
  // The last throw of `p` was `point` and it must now choose a plane.
  void choosing(const Module::PlayerPtr& p, uint32_t point) {
    // back() needs a round to exist already, so this helper is only for a player whose turn has
    // begun, such as players[0] after build(World::Game).
    p->NumberOfRounds.back().NumberOfRounds.push_back(point);
    room->turn = {Module::TurnStep::Choose, p->SeatId};
    Module::NewCountdown(room);
    Module::countdonw(p, 3, "0");
  }

  Module::RoomPtr room;
  // Filled in uid order, so players[i] is uid 1000 + i. Index 2 exists only in World::Lobby.
  std::vector<Module::PlayerPtr> players;
};

// Lets a case write its request body as a single expression. M has to be named at the call,
// because it cannot be deduced from a lambda, and it then fixes the type of the lambda's auto
// parameter.
template <typename M>
std::string encode(const std::function<void(M&)>& fill) {
  M m;
  fill(m);
  return m.SerializeAsString();
}

// Every field has a default, so a case names only what it needs. Designated initialisers must
// follow the declaration order, so moving a field here breaks the cases that use it.
struct HandlerCase {
  const char* name = "";
  KvMessage::MSGID request = KvMessage::MSGID_None;
  World world = World::Game;
  std::function<void(HandlerWorld&)> prepare = {};  // game lock held; may be empty
  std::string sender = {};                          // uid; "" for a connection no request identified yet
  std::string body = {};
  std::string recipient = {};                       // whose connection gets the answer; "" for the sender's
  KvMessage::MSGID answer = KvMessage::MSGID_None;  // MSGID_None: nobody gets any frame
  std::string error = {};                           // the text, when the answer is Pb_Error_Rsp
  std::function<void(HandlerWorld&)> check = {};    // game lock held; may be empty
};

// Used both to instantiate the tests and to check coverage. The callbacks capture nothing and
// receive the world when they run, so the list can be built before any world exists.
std::vector<HandlerCase> HandlerCases() {
  using namespace KvMessage;
  using W = HandlerWorld;
  using Module::FindPlayer;
  return {
      {.name = "Heartbeat", .request = MSGID_Heartbeat_Push, .sender = "1000", .answer = MSGID_Heartbeat_Push_Rsp},
      {.name = "GetUserInfo",
       .request = Get_User_Info_Req,
       .sender = "1000",
       .body = encode<GetUserInfoReq>([](auto& m) { m.set_roomid(7); }),
       .answer = Get_User_Info_Rsp},
      {.name = "ThrowTheDice",
       .request = Throw_The_Dice_Req,
       .sender = "1000",
       .recipient = "1001",
       .answer = Throw_The_Dice_Rsp},
      {.name = "Move",
       .request = Move_Req,
       .prepare =
           [](W& w) {
             // The plane stands at position 5 and the throw is 3, so the check after the move
             // expects 5 + 3 = 8.
             w.players[0]->GamePlane[0] = {"0", 5, 1, "1000"};
             w.choosing(w.players[0], 3);
           },
       .sender = "1000",
       .body = encode<MoveReq>([](auto& m) { m.set_planeid("0"); }),
       .recipient = "1001",
       .answer = Move_Rsp,
       .check = [](W& w) { EXPECT_EQ(w.players[0]->GamePlane[0].CurPosIndex, 8u); }},
      {.name = "StartPlane",
       .request = Start_Plane_Req,
       .prepare = [](W& w) { w.choosing(w.players[0], 6); },
       .sender = "1000",
       .body = encode<PlaneStartReq>([](auto& m) { m.set_planeid("0"); }),
       .recipient = "1001",
       .answer = Start_Plane_Rsp,
       .check = [](W& w) { EXPECT_EQ(w.players[0]->GamePlane[0].IsFly, 1); }},
      {.name = "Trusteeship",
       .request = Trusteeship_Req,
       .sender = "1000",
       .body = encode<TrusteeshipReq>([](auto& m) { m.set_trust(true); }),
       .recipient = "1001",
       .answer = Trusteeship_Rsp,
       .check = [](W& w) { EXPECT_EQ(w.players[0]->Status, Module::StTrustee); }},
      // A seated player who quits is announced to the room with Quit_Rsq;
      // one who leaves the room (Room_Quit_Req) is not.
      {.name = "Quit",
       .request = Quit_Req,
       .world = World::Lobby,
       .sender = "1001",
       .recipient = "1000",
       .answer = Quit_Rsq},
      {.name = "CreateGame",
       .request = Create_Game_Req,
       .world = World::Lobby,
       .body = encode<CreateGameReq>([](auto& m) {
         m.set_mode(1);
         m.set_playernum(2);
         // build creates 1000 to 1002 and the sending connection has no uid yet, so the player
         // found by the check comes from the uid in this body.
         m.set_uid("2001");
         m.set_money(1000);
       }),
       .answer = Create_Game_Rsp,
       .check = [](W&) { EXPECT_EQ(FindPlayer("2001")->Status, Module::StCreator); }},
      {.name = "JoinRoom",
       .request = Join_Room_Req,
       .world = World::Lobby,
       .sender = "1002",
       .body = encode<JoinRoomReq>([](auto& m) {
         // 1002 is in the room without a seat, so the change to StSeated is the work of this
         // request.
         m.set_uid("1002");
         m.set_roomid(7);
       }),
       .recipient = "1000",
       .answer = Room_Join_User_Rsp,
       .check = [](W& w) { EXPECT_EQ(w.players[2]->Status, Module::StSeated); }},
      {.name = "RoomStartGame",
       .request = Room_Start_Game_Req,
       .world = World::Lobby,
       .sender = "1000",
       .recipient = "1001",
       .answer = Room_Start_Game_Rsp,
       .check = [](W& w) { EXPECT_EQ(w.players[1]->Status, Module::StStarting); }},
      {.name = "RoomQuit",
       .request = Room_Quit_Req,
       .world = World::Lobby,
       .sender = "1001",
       .recipient = "1000",
       .answer = Room_Quit_Rsp,
       .check = [](W& w) { EXPECT_EQ(w.players[1]->Status, Module::StLobby); }},
      {.name = "RoomKickUser",
       .request = Room_Kick_User_Req,
       .world = World::Lobby,
       .sender = "1000",
       .body = encode<RoomKickUserReq>([](auto& m) { m.set_uid("1001"); }),
       .recipient = "1002",
       .answer = Room_Kick_User_Rsp,
       .check = [](W& w) { EXPECT_EQ(w.room->Players.count(1), 0u); }},
      // Only a player whose game has not started can cancel; the refusal is this handler's own.
      {.name = "CancelMatch",
       .request = Cancel_Match_Req,
       .sender = "1000",
       .answer = Pb_Error_Rsp,
       .error = "游戏已开始，不能取消匹配"},
      {.name = "RoomInfo",
       .request = Room_Info_Req,
       .world = World::Lobby,
       .body = encode<RoomInfoReq>([](auto& m) {
         m.set_roomid(7);
         m.set_uid("3001");
       }),
       .answer = Room_Info_Rsp,
       .check = [](W&) { EXPECT_EQ(FindPlayer("3001")->Status, Module::StLobby); }},
      {.name = "RoomInvite",
       .request = Room_Invite_Req,
       .world = World::Lobby,
       .sender = "1000",
       .body = encode<RoomInviteReq>([](auto& m) {
         m.set_chatroomid(55);
         m.set_roomid(7);
       }),
       .answer = Room_Invite_Rsp},
      // An idle player of a created room comes back to it and takes a seat.
      {.name = "RoomRestart",
       .request = Room_Restart_Req,
       .world = World::Lobby,
       .prepare =
           [](W& w) {
             // The player is made without a room, and GameRoomId is what ties it to room 7. Seats
             // 0 and 1 are taken, so it has to be given another one. It is not added to players,
             // which is why the check looks it up by uid.
             auto p = w.makePlayer("1003", nullptr, -1, Module::StIdle);
             p->Mode = 1;
             p->GameRoomId = 7;
             p->AdmissionFee = 100;
           },
       .sender = "1003",
       .recipient = "1000",
       .answer = Room_Join_User_Rsp,
       .check = [](W&) { EXPECT_EQ(FindPlayer("1003")->Status, Module::StSeated); }},
      {.name = "Disc",
       .request = Disc_Req,
       .sender = "1000",
       .body = encode<DiscReq>([](auto& m) { m.set_roomid(7); }),
       .answer = MSGID_None,
       .check = [](W& w) { EXPECT_EQ(w.players[0]->Status, Module::StPlaying); }},
      {.name = "DissolveTheGame",
       .request = Dissolve_The_Game_Req,
       .world = World::Lobby,
       .sender = "1000",
       .recipient = "1001",
       .answer = Dissolve_The_Game_Rsp},
      // Closing the game screen leaves the room as Room_Quit_Req does.
      {.name = "CloseGame",
       .request = Close_Game_Req,
       .world = World::Lobby,
       .sender = "1001",
       .recipient = "1000",
       .answer = Room_Quit_Rsp,
       .check = [](W& w) { EXPECT_EQ(w.players[1]->Status, Module::StLobby); }},
      {.name = "GetUserMoney",
       .request = Get_User_Money_Req,
       .world = World::Lobby,
       .sender = "1000",
       .body = encode<GetUserMoneyReq>([](auto& m) { m.set_uid("1000"); }),
       .answer = Get_User_Money_Rsp},
      {.name = "SendMsg",
       .request = Send_Msg_Req,
       .sender = "1000",
       .body = encode<SendMsgReq>([](auto& m) { m.set_data("hi"); }),
       .recipient = "1001",
       .answer = Send_Msg_Rsp},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HandlerCase. Without it, parameters would be printed as raw bytes.
void PrintTo(const HandlerCase& c, std::ostream* os) { *os << c.name; }

class HandlerByEffect : public HandlerWorld, public ::testing::WithParamInterface<HandlerCase> {};

TEST_P(HandlerByEffect, FrameReachesTheHandlerOfItsId) {
  const HandlerCase& c = GetParam();
  build(c.world);
  locked([&] {
    if (c.prepare) c.prepare(*this);
    // Drops the frames caused by build and prepare. Otherwise an old frame could pass for the
    // answer, or fail a case that expects silence.
    for (auto& [_, conn] : conns) conn->clear();
  });
  std::shared_ptr<testing_support::FakeConn> sender =
      c.sender.empty() ? std::make_shared<testing_support::FakeConn>() : connOf(c.sender);
  ASSERT_TRUE(sender);

  // A true result proves little, since dropped frames give it too; the answer and the state
  // checked below show which handler ran.
  ASSERT_TRUE(GmWeb::Dispatch(
      sender, GmWeb::packageData2(static_cast<int16_t>(c.request), c.body, static_cast<int64_t>(c.body.size()))));

  if (c.answer == KvMessage::MSGID_None) {
    // The sender is checked on its own because a connection made just for this test is not in
    // conns.
    EXPECT_TRUE(sender->frames().empty());
    for (const auto& [uid, conn] : conns) EXPECT_TRUE(conn->frames().empty()) << uid;
  } else {
    auto to = c.recipient.empty() ? sender : connOf(c.recipient);
    ASSERT_TRUE(to);
    // Asks for at least one such frame, not exactly one, and leaves other frames to the recipient
    // unchecked.
    EXPECT_FALSE(to->framesWithId(static_cast<uint16_t>(c.answer)).empty())
        << "no " << KvMessage::MSGID_Name(c.answer) << " for " << (c.recipient.empty() ? "the sender" : c.recipient);
    if (!c.error.empty()) {
      // Compares the whole list, so a second error message would fail the case as well.
      EXPECT_EQ(to->errors(), std::vector<std::string>{c.error});
    }
  }
  if (c.check) locked([&] { c.check(*this); });
}

// The case name becomes part of the test name, so it must be unique and consist of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Ids, HandlerByEffect, ::testing::ValuesIn(HandlerCases()),
                         [](const ::testing::TestParamInfo<HandlerCase>& info) { return info.param.name; });

// Equality works in both directions: a new table entry without a case fails, and so does a case
// whose id has left the table.
TEST(HandlerTable, EveryIdOfTheTableHasACase) {
  GmWeb::InitCmdExector();
  std::set<int> table, covered;
  for (const auto& [id, _] : GmWeb::CmdExector()) table.insert(id);
  for (const auto& c : HandlerCases()) covered.insert(c.request);
  EXPECT_EQ(table, covered);
}

// The whole text has to be a number: "12a" gives 0, not 12, and so does an empty uid. A leading
// sign is accepted.
TEST(Registries, UidNumber) {
  EXPECT_EQ(Module::UidNumber("12345"), 12345);
  EXPECT_EQ(Module::UidNumber("+5"), 5);
  EXPECT_EQ(Module::UidNumber("-5"), -5);
  EXPECT_EQ(Module::UidNumber("12a"), 0);
  EXPECT_EQ(Module::UidNumber(""), 0);
}

}  // namespace
