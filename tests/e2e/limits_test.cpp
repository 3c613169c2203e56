// What one client, or many, can cost the server: silent connections are
// closed, and connections beyond the cap are refused with a clear answer.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "MessageID.pb.h"
#include "ServerProcess.h"
#include "WsClient.h"

namespace {

using testing_support::HttpCall;
using testing_support::ServerOptions;
using testing_support::ServerProcess;
using testing_support::WsClient;

TEST(Limits, ASilentConnectionIsClosedAndAnActiveOneIsNot) {
  ServerOptions o;
  o.secondMs = 10;
  o.env = {{"VANTOR_IDLE_SECONDS", "20"}};  // 200 ms here
  ServerProcess server(o);
  server.start();
  WsClient active(server.webPort());
  active.autoHeartbeat(50);
  WsClient silent(server.webPort());
  EXPECT_TRUE(silent.waitClosed()) << "a client that says nothing keeps no socket";
  EXPECT_EQ(silent.closeCode(), std::optional<uint16_t>(1008));
  EXPECT_TRUE(server.waitForLog("连接长时间无数据，断开连接")) << server.stderrText();
  EXPECT_FALSE(active.waitClosed(600)) << "a client that beats stays";
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(Limits, ConnectionsBeyondTheCapAreRefusedUntilOneCloses) {
  ServerOptions o;
  o.env = {{"VANTOR_MAX_CONNECTIONS", "2"}};
  ServerProcess server(o);
  server.start();
  auto first = std::make_unique<WsClient>(server.webPort());
  WsClient second(server.webPort());
  auto refused = HttpCall(server.webPort(), "GET", "/dev/game/configReload");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "too many connections\n");
  EXPECT_TRUE(server.waitForLog("web server full: 2 connections")) << server.stderrText();

  // The clients inside go on being served.
  second.send(KvMessage::MSGID_Heartbeat_Push);
  EXPECT_TRUE(second.waitFor(KvMessage::MSGID_Heartbeat_Push_Rsp));

  first->close();
  first.reset();
  int status = 0;
  for (int i = 0; i < 200 && status != 200; ++i) {  // until the server has seen the close
    status = HttpCall(server.webPort(), "GET", "/dev/game/configReload").status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// The unsent bytes of one connection are capped as well as its frames: with a
// cap of 16 bytes a 6-byte answer goes out and a longer one ends the
// connection instead of piling up.
TEST(Limits, AConnectionWhoseUnsentBytesPassTheCapIsClosed) {
  ServerOptions o;
  o.env = {{"VANTOR_QUEUE_BYTES", "16"}};
  ServerProcess server(o);
  server.start();
  WsClient c(server.webPort());
  c.send(KvMessage::MSGID_Heartbeat_Push);
  EXPECT_TRUE(c.waitFor(KvMessage::MSGID_Heartbeat_Push_Rsp));
  c.send(KvMessage::Room_Info_Req, std::string());  // answered with an error text longer than 16 bytes
  EXPECT_TRUE(c.waitClosed());
  EXPECT_EQ(c.closeCode(), std::optional<uint16_t>(1008));
  EXPECT_FALSE(c.waitFor(KvMessage::Pb_Error_Rsp, 100));
  EXPECT_TRUE(server.waitForLog("连接写队列已满，断开连接")) << server.stderrText();
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
