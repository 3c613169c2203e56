// What one hostile client can cost everyone else through the game itself:
// rooms taken from one connection, huge nicknames, texts fanned out to a
// room's spectators, seats an operator's start lists for players who never
// come. Each row floods the server one way (bounded in count, on loopback),
// checks what the attacker got, then what a second, well-behaved player gets
// (its heartbeat answered, its room created, its game played to the end) and
// the memory the server holds afterwards against the row's bound. CPU time
// is recorded, never asserted.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AbuseProbe.h"
#include "FakeBackend.h"
#include "GameClient.h"
#include "Message.pb.h"
#include "MessageID.pb.h"
#include "ServerProcess.h"
#include "WsClient.h"

namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;

constexpr const char* kSecret = "abuse-game-secret-0123456789";
constexpr int kSecondMs = 10;

struct Attack {
  int port = 0;
  ServerProcess* server = nullptr;
};

// Waits (bounded) until `done` holds.
bool waitUntil(const std::function<bool()>& done, int maxMs = 60000) {
  for (auto until = Clock::now() + std::chrono::milliseconds(maxMs); Clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

uint64_t count(WsClient& ws, uint16_t id) {
  auto t = ws.received();
  auto it = t.frames.find(id);
  return it == t.frames.end() ? 0 : it->second;
}

std::string createBody(const std::string& uid, const std::string& nick = "", const std::string& head = "") {
  KvMessage::CreateGameReq r;
  r.set_mode(1);
  r.set_playernum(2);
  r.set_admissionfee(0);
  r.set_uid(uid);
  r.set_money(1000);
  if (!nick.empty()) r.set_name(nick);
  if (!head.empty()) r.set_headimg(head);
  return r.SerializeAsString();
}

// A player who created a room and is in its lobby, and `n` anonymous
// spectators watching it. Returns the room.
uint32_t roomWithSpectators(int port, WsClient& owner, const std::string& uid, const std::string& nick,
                            const std::string& head, std::vector<std::unique_ptr<WsClient>>& spectators, int n) {
  owner.send(KvMessage::Create_Game_Req, createBody(uid, nick, head));
  auto created = owner.waitMessage<KvMessage::CreateGameRsp>(KvMessage::Create_Game_Rsp);
  if (!created) return 0;
  KvMessage::RoomInfoReq info;
  info.set_roomid(created->roomid());
  info.set_uid(uid);
  owner.send(KvMessage::Room_Info_Req, info);
  if (!owner.waitFor(KvMessage::Room_Info_Rsp)) return 0;
  KvMessage::GetUserInfoReq watch;
  watch.set_roomid(created->roomid());
  for (int i = 0; i < n; ++i) {
    spectators.push_back(std::make_unique<WsClient>(port));
    spectators.back()->autoHeartbeat(50);
    spectators.back()->send(KvMessage::Get_User_Info_Req, watch);
    if (!spectators.back()->waitFor(KvMessage::Get_User_Info_Rsp)) return 0;
  }
  return created->roomid();
}

// A frame on `ws` whose answer comes only after everything sent before it on
// that connection was handled (frames of one connection are handled in order).
bool handledUpToHere(WsClient& ws) {
  KvMessage::GetUserMoneyReq m;
  m.set_uid("1");
  ws.send(KvMessage::Get_User_Money_Req, m);
  return ws.waitFor(KvMessage::Get_User_Money_Rsp, 60000).has_value();
}

// Sends `n` copies of a frame in batches of `batch`, each handled before the
// next goes.
// The server stamps a player's heartbeat when it handles it, after everything
// the connection sent earlier; a whole flood ahead of the attacker's own
// heartbeats would, under a sanitizer on a busy machine, keep it silent past
// the sweep's 20 game seconds (200 ms here) and remove it mid-attack. The
// attack is the same count of frames either way.
void SendPaced(WsClient& ws, int n, int batch, uint16_t id, const std::string& body) {
  for (int sent = 0; sent < n;) {
    for (int k = 0; k < batch && sent < n; ++k, ++sent) ws.send(id, body);
    ASSERT_TRUE(handledUpToHere(ws)) << "after " << sent << " frames";
  }
}

struct Row {
  const char* name;
  std::map<std::string, std::string> env;
  // Runs the flood and checks what the attacker got.
  std::function<void(const Attack&)> attack;
  long rssGrowthMaxKiB;  // what the server may still hold afterwards
};

class AbuseGame : public ::testing::TestWithParam<Row> {};

TEST_P(AbuseGame, OneClientCannotTakeTheGameFromEveryoneElse) {
  const Row& row = GetParam();
  FakeBackend backend{kSecret};
  ServerOptions o;
  o.baseUrl = backend.baseUrl();
  o.walletSecret = kSecret;
  o.secondMs = kSecondMs;
  o.env = row.env;
  ServerProcess server(o);
  server.start();
  const int port = server.webPort();
  ASSERT_TRUE(BystanderHeartbeat(port));  // warm: the first connection's costs are not the attack's
  const ProcessUsage before = UsageOf(server.pid());

  row.attack(Attack{port, &server});

  // The bystander: heartbeat answered, room created, game played to the end.
  EXPECT_TRUE(BystanderHeartbeat(port)) << "heartbeat unanswered after the attack";
  EXPECT_TRUE(BystanderGame(port, "880001", "880002")) << "a well-behaved pair could not play";
  const ProcessUsage after = UsageOf(server.pid());
  const long grownKiB = after.rssKiB - before.rssKiB;
  RecordProperty("rss_before_kib", std::to_string(before.rssKiB));
  RecordProperty("rss_after_kib", std::to_string(after.rssKiB));
  RecordProperty("cpu_seconds", std::to_string(after.cpuSeconds - before.cpuSeconds));
  std::printf("[ %s ] RSS %ld -> %ld KiB (bound +%ld), CPU %.2f s\n", row.name, before.rssKiB, after.rssKiB,
              row.rssGrowthMaxKiB, after.cpuSeconds - before.cpuSeconds);
  if (MemoryBoundsApply()) {
    EXPECT_LE(grownKiB, row.rssGrowthMaxKiB);
  }
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// 10,000 Create_Game_Req from one connection, each under a new user id, with
// 9,999 rooms: the request budget set out of the way, each creation gives the
// previous user's room back, so every one gets a room and so does the
// bystander.
void RoomsFromOneConnection(const Attack& a) {
  WsClient ws(a.port);
  ws.autoHeartbeat(50);
  constexpr int kCreates = 10000;
  for (int i = 0; i < kCreates; ++i) ws.send(KvMessage::Create_Game_Req, createBody(std::to_string(500000 + i)));
  ASSERT_TRUE(waitUntil([&] {
    return count(ws, KvMessage::Create_Game_Rsp) + count(ws, KvMessage::Pb_Error_Rsp) >= kCreates;
  }, 120000));
  EXPECT_EQ(count(ws, KvMessage::Create_Game_Rsp), static_cast<uint64_t>(kCreates)) << "every creation got a room";
  EXPECT_EQ(count(ws, KvMessage::Pb_Error_Rsp), 0u);
}

// Nicknames and avatar addresses of half a mebibyte each: the record keeps 64
// and 512 bytes, and that is what 20 spectators are sent for each of 200
// arrival notices the attacker asks for.
void BigNicknames(const Attack& a) {
  WsClient owner(a.port);
  owner.autoHeartbeat(50);
  std::vector<std::unique_ptr<WsClient>> spectators;
  const std::string nick(500000, 'N'), head(500000, 'H');
  const uint32_t room = roomWithSpectators(a.port, owner, "600001", nick, head, spectators, 20);
  ASSERT_NE(room, 0u);
  KvMessage::GetUserInfoReq notice;
  notice.set_roomid(room);
  notice.set_uid("600001");
  constexpr int kNotices = 200;
  SendPaced(owner, kNotices, 10, KvMessage::Get_User_Info_Req, notice.SerializeAsString());
  for (auto& s : spectators) {
    ASSERT_TRUE(waitUntil([&] { return count(*s, KvMessage::Join_Room_Info_Rsp) >= kNotices; }));
    auto one = s->waitMessage<KvMessage::JoinRoomInfoRsp>(KvMessage::Join_Room_Info_Rsp);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->nick(), std::string(64, 'N'));
    EXPECT_EQ(one->headurl(), std::string(512, 'H'));
    // Each notice is the capped texts and a few fields, never the sent ones.
    EXPECT_LT(s->received().bytes, static_cast<uint64_t>(kNotices) * 1024 + 64 * 1024);
  }
}

// 2,000 texts of 1 KiB to a room with 20 spectators: the bucket (20, then 1
// a game second here) lets through what the game clock allows, the rest is
// refused, and the spectators are sent no more than that.
void TextsToSpectators(const Attack& a) {
  WsClient owner(a.port);
  owner.autoHeartbeat(50);
  std::vector<std::unique_ptr<WsClient>> spectators;
  const uint32_t room = roomWithSpectators(a.port, owner, "610001", "", "", spectators, 20);
  ASSERT_NE(room, 0u);
  KvMessage::SendMsgReq text;
  text.set_data(std::string(1024, 't'));
  constexpr int kTexts = 2000;
  const auto t0 = Clock::now();
  SendPaced(owner, kTexts, 100, KvMessage::Send_Msg_Req, text.SerializeAsString());
  const double gameSeconds =
      std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / static_cast<double>(kSecondMs);
  const uint64_t refused = count(owner, KvMessage::Pb_Error_Rsp);
  const uint64_t relayed = kTexts - refused;
  const double bound = 20 + 1 * gameSeconds + 1;
  std::printf("[ texts ] %llu relayed of %d in %.0f game seconds (bound %.0f)\n",
              static_cast<unsigned long long>(relayed), kTexts, gameSeconds, bound);
  EXPECT_LE(static_cast<double>(relayed), bound);
  EXPECT_GE(relayed, 20u) << "the burst goes through";
  // A marker from another member: everything relayed before it has arrived.
  WsClient other(a.port);
  other.autoHeartbeat(50);
  KvMessage::RoomInfoReq info;
  info.set_roomid(room);
  info.set_uid("610002");
  other.send(KvMessage::Room_Info_Req, info);
  ASSERT_TRUE(other.waitFor(KvMessage::Room_Info_Rsp));
  KvMessage::SendMsgReq mark;
  mark.set_data("mark");
  other.send(KvMessage::Send_Msg_Req, mark);
  for (auto& s : spectators) {
    ASSERT_TRUE(s->waitMatching([](const Frame& f) {
      KvMessage::SendMsgRsp m;
      return f.id == KvMessage::Send_Msg_Rsp && m.ParseFromString(f.body) && m.uid() == "610002";
    }));
    EXPECT_EQ(count(*s, KvMessage::Send_Msg_Rsp), relayed + 1);
  }
}

// 200 operator starts, each listing four players who never connect: the
// sweep gives every seat up and every room back.
void GhostSeats(const Attack& a) {
  constexpr int kStarts = 200;
  int started = 0;
  for (int i = 0; i < kStarts; ++i) {
    std::string list = R"({"data":[)";
    for (int k = 0; k < 4; ++k)
      list += (k ? "," : "") + std::string(R"({"Uid":")") + std::to_string(700000 + 4 * i + k) + R"("})";
    list += "]}";
    auto r = HttpCall(a.port, "POST", "/dev/game/start", list);
    started += r.status == 200 && r.body.find(R"("code":200)") != std::string::npos;
  }
  EXPECT_EQ(started, kStarts);
  auto inUse = [&] {
    auto r = HttpCall(a.port, "GET", "/dev/game/getRoomPage?page=1&pageSize=10");
    return r.body.find(R"("total":0)") != std::string::npos;
  };
  EXPECT_TRUE(waitUntil(inUse)) << "rooms of ghost seats still in use";
  EXPECT_TRUE(a.server->waitForLog("座位上的玩家已不在，清理座位")) << "the sweep gave the seats up";
}

INSTANTIATE_TEST_SUITE_P(
    Findings, AbuseGame,
    ::testing::Values(Row{"RoomsLeakedFromOneConnection",
                          {{"VANTOR_ROOM_IDS", "1-9999"}, {"VANTOR_FANOUT_BURST", "1000000"}},
                          RoomsFromOneConnection,
                          48 * 1024},
                      Row{"BigNicknames", {{"VANTOR_FANOUT_BURST", "1000000"}}, BigNicknames, 64 * 1024},
                      Row{"TextsFannedOutToSpectators", {{"VANTOR_FANOUT_PER_SECOND", "1"}}, TextsToSpectators,
                          32 * 1024},
                      Row{"GhostSeatSweep", {}, GhostSeats, 32 * 1024}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
