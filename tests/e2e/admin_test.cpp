// The room administration routes over real sockets: the game start by list,
// the page of rooms in use and the room-table fill, with and without a
// database behind the server.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "DbRelay.h"
#include "ScratchDb.h"
#include "ServerProcess.h"

namespace {

using nlohmann::json;
using testing_support::HttpCall;
using testing_support::ScratchDb;
using testing_support::ServerOptions;
using testing_support::ServerProcess;

constexpr char kIcon[] = "https://example.invalid/icon.png";  // what ServerProcess sets

// Two fills through the running server leave 2000 rows; each is answered
// once its insert has run on the database worker.
TEST(AdminRoutes, TwoRoomFillsLeaveTwoThousandRows) {
  auto server = ScratchDb::Server();
  if (!server) GTEST_SKIP() << "VANTOR_TEST_DB_* not set";
  ScratchDb db(*server);
  ServerOptions opts;
  opts.env = {{"VANTOR_GAME_DB_HOST", db.init().Host},
              {"VANTOR_GAME_DB_PORT", db.init().Port},
              {"VANTOR_GAME_DB_USER", db.init().User},
              {"VANTOR_GAME_DB_PASSWORD", db.init().Password},
              {"VANTOR_GAME_DB_NAME", db.init().DBName}};
  ServerProcess vantor(opts);
  vantor.start();
  for (int i = 0; i < 2; ++i) {
    auto r = HttpCall(vantor.webPort(), "GET", "/dev/room/init");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"code":200,"message":"成功","data":null})");
  }
  auto rows = [&] { return db.Query("SELECT COUNT(*) FROM game_room"); };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       rows() != "2000" && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rows(), "2000");
  EXPECT_EQ(vantor.stop(SIGTERM), 0);
  EXPECT_EQ(db.Query("SELECT COUNT(*) FROM game_room WHERE logo = '" + std::string(kIcon) + "'"), "2000");
  EXPECT_EQ(vantor.stdoutText().find("连接数据库失败"), std::string::npos);
  // The source name is logged with the password masked (the test password is
  // also the start of the database's name, so the masked form is what shows).
  const std::string err = vantor.stderrText();
  EXPECT_NE(err.find("game db " + db.init().User + ":***@tcp("), std::string::npos) << err;
  EXPECT_EQ(err.find(db.init().User + ":" + db.init().Password + "@"), std::string::npos);
}

// A database that takes the connection and never answers holds neither the
// start nor the stop: the server serves at once, and SIGTERM ends it with
// status 0 while the room fill is still queued behind the opening.
TEST(AdminRoutes, ASilentDatabaseHoldsNeitherStartNorStop) {
  testing_support::DbRelay silent;
  const Module::EngineOptions o = silent.options();
  ServerOptions opts;
  opts.env = {{"VANTOR_GAME_DB_HOST", o.db.Host}, {"VANTOR_GAME_DB_PORT", o.db.Port}};
  ServerProcess vantor(opts);
  vantor.start();
  // The fill is answered after its insert, which waits behind the opening:
  // its answer is not waited for here.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket fill(io);
  fill.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(vantor.webPort())});
  boost::asio::write(fill, boost::asio::buffer(std::string("GET /dev/room/init HTTP/1.1\r\nHost: x\r\n\r\n")));
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !silent.accepted() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(silent.accepted());
  EXPECT_TRUE(silent.clientWaiting());
  EXPECT_EQ(vantor.stop(SIGTERM), 0);
}

class AdminApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ServerOptions opts;
    // A long game second: the sweep and the entry countdown stay away while
    // the test looks at the rooms.
    opts.secondMs = 1000;
    server = new ServerProcess(opts);
    server->start();
  }
  static void TearDownTestSuite() {
    server->stop(SIGTERM);
    delete server;
    server = nullptr;
  }
  static json page(const std::string& query) {
    auto r = HttpCall(server->webPort(), "GET", "/dev/game/getRoomPage" + query);
    EXPECT_EQ(r.status, 200);
    return json::parse(r.body, nullptr, false);
  }
  static ServerProcess* server;
};
ServerProcess* AdminApi::server = nullptr;

TEST_F(AdminApi, StartByListPageAndRefusals) {
  const int port = server->webPort();
  // A database the server cannot reach is reported (by the worker that opens
  // it, after start-up) and changes nothing else.
  auto reported = [] { return server->stdoutText().find("连接数据库失败") != std::string::npos; };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !reported() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(reported());
  EXPECT_EQ(HttpCall(port, "GET", "/dev/room/init").body, R"({"code":200,"message":"成功","data":null})");

  const std::string list = R"({"data":[{"Uid":"11","Name":"a"},{"uid":"12","money":5}]})";
  auto started = HttpCall(port, "POST", "/dev/game/start", list);
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.headers["Content-Type"], "application/json; charset=utf-8");
  EXPECT_EQ(started.body, R"({"code":200,"message":"成功","data":{"roomId":"1","dialogId":0}})");
  EXPECT_EQ(page("?page=%31&pageSize=1%30"),
            json::parse(std::string(R"({"code":200,"message":"成功","data":{"records":[{"id":1,"playerNum":0,)") +
                        R"("status":0,"logo":")" + kIcon + R"("}],"total":1}})"));

  // The same players again: refused, and the room it took is free again.
  auto again = HttpCall(port, "POST", "/dev/game/start", R"({"data":[{"Uid":"13"},{"Uid":"12"}]})");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"code":666,"message":"有玩家已在游戏房间,不能开始游戏","data":null})");
  EXPECT_EQ(page("?page=1&pageSize=10")["data"]["total"], 1);

  // A body over the limit is refused with 413 before it is read, and the
  // server goes on.
  EXPECT_EQ(HttpCall(port, "POST", "/dev/game/start", std::string((1 << 20) + 1, ' ')).status, 413);
  EXPECT_EQ(page("?page=1&pageSize=10")["data"]["total"], 1);

  // A body that does not decode is answered 400; the start goes on without
  // players, and its envelope is the body.
  auto bad = HttpCall(port, "POST", "/dev/game/start", R"({"data":[{"Uid":)");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"code":200,"message":"成功","data":{"roomId":"2","dialogId":0}})");

  EXPECT_EQ(HttpCall(port, "GET", "/dev/game/start").status, 404);
  EXPECT_EQ(HttpCall(port, "POST", "/dev/game/getRoomPage").status, 404);
  EXPECT_EQ(HttpCall(port, "POST", "/dev/room/init").status, 404);
  EXPECT_EQ(page("?page=x&pageSize=-1")["data"]["records"].size(), 2u);

  EXPECT_TRUE(server->waitForLog("接收到了===login1"));
  EXPECT_TRUE(server->waitForStdout("数据总量: 1")) << server->stdoutText();
}

}  // namespace
