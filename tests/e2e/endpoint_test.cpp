// The client endpoint and the /dev/ API over real sockets.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fstream>

#include "Message.pb.h"
#include "MessageID.pb.h"
#include "ServerProcess.h"
#include "WsClient.h"

namespace {

using testing_support::HttpCall;
using testing_support::ServerProcess;
using testing_support::WsClient;

// Expected values are compared whole, so spacing and spelling inside them count. Adjacent literals
// join into one value with nothing added between them.
const std::map<std::string, std::string> kCors = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Headers",
     "Content-Type, Content-Length, Authorization, Accept, X-Requested-With , yourHeaderFeild,access-control-allow-"
     "headers,access-control-allow-methods,access-control-allow-origin"},
    {"Access-Control-Allow-Methods", "POST, GET, OPTIONS, DELETE, PUT,PATCH, HEAD"},
    {"Access-Control-Expose-Headers",
     "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Content-Type"},
    {"Access-Control-Allow-Credentials", "true"},
};

// One server process serves every TEST_F here, so these tests must leave its files and settings as
// they found them. Tests that rewrite a table or need other options start their own.
class Endpoint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new ServerProcess();
    server->start();
  }
  static void TearDownTestSuite() {
    server->stop(SIGTERM);
    delete server;
    server = nullptr;
  }
  static ServerProcess* server;
};
ServerProcess* Endpoint::server = nullptr;

TEST_F(Endpoint, CorsOnEveryRequestAndOptionsAnswered) {
  // The GET below shows that /nowhere has no route, so its 204 here means OPTIONS is answered
  // whether or not a route matches.
  for (const char* path : {"/dev/game/configReload", "/nowhere", "/ping"}) {
    auto r = HttpCall(server->webPort(), "OPTIONS", path);
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_TRUE(r.body.empty());
    for (const auto& [k, v] : kCors) EXPECT_EQ(r.headers[k], v) << path << " " << k;
  }
  auto missing = HttpCall(server->webPort(), "GET", "/nowhere");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers["Access-Control-Allow-Origin"], "*");
  // Routes match on method as well as path.
  EXPECT_EQ(HttpCall(server->webPort(), "POST", "/dev/game/configReload").status, 404);
}

TEST_F(Endpoint, ConfigReloadEnvelope) {
  // The query string must not stop the route from matching.
  auto r = HttpCall(server->webPort(), "GET", "/dev/game/configReload?x=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["Content-Type"], "application/json; charset=utf-8");
  // The whole body is compared as text, so key order and the absence of spaces are part of what is
  // checked.
  EXPECT_EQ(r.body, "{\"code\":200,\"message\":\"成功\",\"data\":null}");
  for (const auto& [k, v] : kCors) EXPECT_EQ(r.headers[k], v) << k;
}

TEST_F(Endpoint, HeartbeatRoundTripIsSixBytes) {
  WsClient c(server->webPort());
  c.send(KvMessage::MSGID_Heartbeat_Push);
  auto f = c.waitFor(KvMessage::MSGID_Heartbeat_Push_Rsp);
  ASSERT_TRUE(f);
  // The explicit length is needed because the literal starts with a zero byte, where a plain C
  // string would end. The last two bytes are the id, and no body follows.
  EXPECT_EQ(f->raw, std::string("\x00\x00\x00\x02\x00\x40", 6));
}

TEST_F(Endpoint, TextIgnoredAndFramesHandledInOrder) {
  WsClient c(server->webPort());
  c.sendText("hello");
  // A lobby request for an unknown room is refused; the heartbeat after it is
  // answered after it.
  KvMessage::RoomInfoReq req;
  req.set_roomid(999999);
  req.set_uid("5001");
  c.send(KvMessage::Room_Info_Req, req);
  c.send(KvMessage::MSGID_Heartbeat_Push);
  // Frames are taken in arrival order rather than by id. An answer to the text message would come
  // first and fail the id checks below.
  auto first = c.next();
  auto second = c.next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id, KvMessage::Pb_Error_Rsp);
  KvMessage::PbErrorRsp err;
  ASSERT_TRUE(err.ParseFromString(first->body));
  EXPECT_EQ(err.messagedata(), "没有该房间信息");
  EXPECT_EQ(second->id, KvMessage::MSGID_Heartbeat_Push_Rsp);
}

TEST_F(Endpoint, BadInputOnOneConnectionLeavesOthersServed) {
  WsClient good(server->webPort());
  {
    WsClient bad(server->webPort());
    bad.sendRaw(std::string("\x00\x01", 2));                        // short frame
    bad.sendRaw(std::string("\x00\x00\x00\x02\x00\x02", 6));        // id without a handler
    bad.sendRaw(std::string("\x00\x00\x00\x02\x7f\x7f", 6));        // unknown id
    // Each 0xff byte has the varint continuation bit set, so the field tag never ends and protobuf
    // parsing fails.
    bad.send(KvMessage::Move_Req, std::string("\xff\xff\xff", 3));  // body that does not decode
    // The heartbeat is a probe: frames are handled in order, so its answer shows the four before
    // it were consumed with the connection still open.
    bad.send(KvMessage::MSGID_Heartbeat_Push);
    EXPECT_TRUE(bad.waitFor(KvMessage::MSGID_Heartbeat_Push_Rsp)) << "bad frames must not close the connection";
    // 2 << 20 is 2,097,152 bytes.
    bad.sendRaw(std::string(2 << 20, 'x'));  // far above the message limit: this connection ends
    EXPECT_TRUE(bad.waitClosed()) << "an oversized message must end its connection";
  }
  // Stays open until the test ends, so the requests below are served while it idles.
  WsClient silent(server->webPort());  // connects and never speaks
  for (int i = 0; i < 3; ++i) {
    good.send(KvMessage::MSGID_Heartbeat_Push);
    EXPECT_TRUE(good.waitFor(KvMessage::MSGID_Heartbeat_Push_Rsp));
  }
  EXPECT_EQ(HttpCall(server->webPort(), "GET", "/dev/game/configReload").status, 200);
}

// Uses its own server because it overwrites a table in that server's directory.
TEST(EndpointReload, BrokenTableKeepsTheOldRows) {
  ServerProcess server;
  server.start();
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // reload is requested.
  std::ofstream(server.binDir() + "/Scp/Sz.csv", std::ios::trunc) << "broken\n";
  auto r = HttpCall(server.webPort(), "GET", "/dev/game/configReload");
  EXPECT_EQ(r.status, 200);
  // A failed reload still answers HTTP 200; only the code in the envelope tells it from a success.
  EXPECT_NE(r.body.find("\"code\":666"), std::string::npos) << r.body;
  std::ofstream(server.binDir() + "/Scp/Sz.csv", std::ios::trunc) << testing_support::SzCsvFair();
  // With a good table back in place, the same process must reload normally after the earlier
  // failure.
  r = HttpCall(server.webPort(), "GET", "/dev/game/configReload");
  EXPECT_EQ(r.body, "{\"code\":200,\"message\":\"成功\",\"data\":null}");
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A plain GET of /ping over IPv6 or IPv4 to a server on ":port": the WebSocket
// layer answers it (not the router's 404), with the CORS headers.
std::string plainGetPing(const std::string& host, int port) {
  namespace net = boost::asio;
  net::io_context io;
  net::ip::tcp::socket sock(io);
  // This overload throws on failure, so an address family that is not served fails the test here.
  sock.connect({net::ip::make_address(host), static_cast<unsigned short>(port)});
  // "Connection: close" asks the server to end the connection after its answer, which the read
  // below relies on to finish.
  const std::string req = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  net::write(sock, net::buffer(req));
  std::string answer;
  boost::system::error_code ec;
  // End of stream is reported through ec instead of thrown, and the bytes read so far stay in
  // answer.
  net::read(sock, net::dynamic_buffer(answer), ec);  // until the server closes
  return answer;
}

TEST(EndpointAddress, AColonPortServesBothFamiliesAndPingWantsAnUpgrade) {
  testing_support::ServerOptions o;
  // No host is given, and port 0 lets the system pick a free port, which webPort() then supplies.
  o.extraConfLines = {"WEBPort = :0"};
  ServerProcess server(o);
  server.start();
  for (const char* host : {"::1", "127.0.0.1"}) {
    const std::string answer = plainGetPing(host, server.webPort());
    // rfind with position 0 can match only at the start, so this is a prefix test on the status
    // line.
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << host << ": " << answer;
    EXPECT_NE(answer.find("Access-Control-Allow-Origin: *"), std::string::npos) << host << ": " << answer;
  }
  // The same port must still accept a real WebSocket upgrade after refusing the plain requests.
  WsClient ws(server.webPort());
  ws.send(KvMessage::MSGID_Heartbeat_Push);
  EXPECT_TRUE(ws.waitFor(KvMessage::MSGID_Heartbeat_Push_Rsp));
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
