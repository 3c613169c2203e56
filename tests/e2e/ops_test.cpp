// Running several instances side by side: disjoint room numbers per instance
// and the health routes on each operator listener.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "ServerProcess.h"

namespace {

using nlohmann::json;
using testing_support::HttpCall;
using testing_support::ServerOptions;
using testing_support::ServerProcess;

// Returns 0 when the line is not in the log. It looks once, so the server must have been started
// before.
int gmPortOf(const ServerProcess& s) {
  static const std::regex listening(R"(GMWeb server listening on 127\.0\.0\.1:(\d+)\n)");
  std::smatch m;
  const std::string err = s.stderrText();
  return std::regex_search(err, m, listening) ? std::stoi(m[1]) : 0;
}

// Polls up to 400 times, 25 ms apart, so it gives up after about 10 seconds.
bool stdoutShows(const ServerProcess& s, const std::string& needle) {
  for (int i = 0; i < 400; ++i) {
    if (s.stdoutText().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

ServerOptions withRoomIds(const std::string& range) {
  ServerOptions o;
  // An empty range is still set as a variable, which lets ABadRoomRangeEndsStartUp tell "empty"
  // from "not set".
  o.env["VANTOR_ROOM_IDS"] = range;
  return o;
}

// The room number /dev/game/start hands out, -1 when it refuses.
int64_t startRoom(int port, const std::string& uid) {
  auto r = HttpCall(port, "POST", "/dev/game/start", R"({"data":[{"Uid":")" + uid + R"("}]})");
  // With exceptions off, a body that is not JSON becomes a discarded value and ends as -1 below.
  json j = json::parse(r.body, nullptr, false);
  if (j.is_discarded() || j.value("code", 0) != 200) return -1;
  return std::stoll(j["data"]["roomId"].get<std::string>());
}

// The default test server's game database (127.0.0.1:1) is unreachable.
TEST(Ops, TwoInstancesHandOutDisjointRoomsAndAnswerHealthWithoutTheirDatabase) {
  ServerProcess a(withRoomIds("100-199")), b(withRoomIds("200-299"));
  a.start();
  b.start();
  std::set<int64_t> rooms[2];
  int i = 0;
  for (ServerProcess* s : {&a, &b}) {
    // Users 1 to 3 go to the first server and 11 to 13 to the second. A refusal (-1) or a number
    // handed out twice would change the set and fail the comparison below.
    for (int n = 0; n < 3; ++n) rooms[i].insert(startRoom(s->webPort(), std::to_string(10 * i + n + 1)));
    ++i;
  }
  EXPECT_EQ(rooms[0], (std::set<int64_t>{100, 101, 102}));
  EXPECT_EQ(rooms[1], (std::set<int64_t>{200, 201, 202}));

  // i now picks the expected range: 100 * (i + 1) gives 100 to 199, then 200 to 299.
  i = 0;
  for (ServerProcess* s : {&a, &b}) {
    const int gm = gmPortOf(*s);
    ASSERT_GT(gm, 0) << s->stderrText();
    // The room table's handle has given up on the database before we ask.
    ASSERT_TRUE(stdoutShows(*s, "连接数据库失败")) << s->stdoutText();

    auto health = HttpCall(gm, "GET", "/healthz");
    EXPECT_EQ(health.status, 200);
    // Comparing parsed values makes the order of the keys irrelevant.
    EXPECT_EQ(json::parse(health.body), json::parse(R"({"status":"up","tablesLoaded":true})"));

    auto ready = HttpCall(gm, "GET", "/readyz");
    // Ready although the database cannot be reached: its state is reported below but does not turn
    // the answer into a failure.
    EXPECT_EQ(ready.status, 200) << ready.body;
    json r = json::parse(ready.body);
    EXPECT_TRUE(r["ready"]);
    EXPECT_TRUE(r["accepting"]);
    EXPECT_EQ(r["walletBacklog"], 0);
    EXPECT_EQ(r["database"]["reachable"], false) << ready.body;
    EXPECT_EQ(r["database"]["opened"], false);
    EXPECT_EQ(r["database"]["lastStatement"], "failed");
    EXPECT_EQ(r["roomIds"]["first"], 100 * (i + 1));
    EXPECT_EQ(r["roomIds"]["last"], 100 * (i + 1) + 99);

    for (const char* path : {"/healthz", "/readyz"}) {
      auto post = HttpCall(gm, "POST", path, "{}");
      EXPECT_EQ(post.status, 405) << path;
      EXPECT_EQ(post.headers["Allow"], "GET") << path;
    }
    EXPECT_EQ(HttpCall(gm, "GET", "/healthz/").status, 404);
    ++i;
  }
  EXPECT_EQ(a.stop(SIGTERM), 0);
  EXPECT_EQ(b.stop(SIGTERM), 0);
}

TEST(Ops, ARangeInUseHandsOutNothingBeyondIt) {
  // Both ends belong to the range, so 7-8 holds two rooms and the third request finds none.
  ServerProcess s(withRoomIds("7-8"));
  s.start();
  EXPECT_EQ(startRoom(s.webPort(), "1"), 7);
  EXPECT_EQ(startRoom(s.webPort(), "2"), 8);
  auto full = HttpCall(s.webPort(), "POST", "/dev/game/start", R"({"data":[{"Uid":"3"}]})");
  // The refusal is told by the code in the body; the message says that there is no free room.
  EXPECT_EQ(json::parse(full.body)["code"], 666) << full.body;
  EXPECT_EQ(json::parse(full.body)["message"], "没有空闲的房间");
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

TEST(Ops, ABadRoomRangeEndsStartUp) {
  // In turn: reversed ends, zero, no dash, an end of 2^31 (one above the signed 32-bit maximum), a
  // letter, and an empty value.
  for (const char* range : {"9-3", "0-0", "100", "1-2147483648", "a-9", ""}) {
    ServerOptions o = withRoomIds(range);
    o.waitReady = false;
    ServerProcess s(o);
    s.start();
    ASSERT_TRUE(s.waitForLog("; the server does not start")) << range << s.stderrText();
    // The message must quote the refused value as it was given, even when it is empty.
    EXPECT_NE(s.stderrText().find(std::string("VANTOR_ROOM_IDS \"") + range + "\": "), std::string::npos)
        << s.stderrText();
    EXPECT_EQ(s.stop(SIGTERM), 1) << range;
    // The text searched for means "server start-up complete", so start-up must have ended before
    // that point.
    EXPECT_EQ(s.stderrText().find("服务器启动完成"), std::string::npos);
  }
}

}  // namespace
