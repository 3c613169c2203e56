// The operator listener on GMPort and the voice-channel token routes, against
// the real server.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "HeldPort.h"
#include "ServerProcess.h"
#include "TokenReader.h"

namespace {

using testing_support::DecodeToken;
using testing_support::HttpCall;
using testing_support::ServerOptions;
using testing_support::ServerProcess;
using testing_support::SignedWith;

const std::string kAppId = testing_support::kTestRtcAppId;
const std::string kCert = testing_support::kTestRtcCert;

// The same id and certificate that the checks compare tokens with go into the server's
// environment, so appId and SignedWith can be held against kAppId and kCert.
ServerOptions withCredentials() {
  ServerOptions o;
  o.env = {{"VANTOR_RTC_APP_ID", kAppId}, {"VANTOR_RTC_APP_CERTIFICATE", kCert}};
  return o;
}

// The port the operator listener logged as bound.
int gmPortOf(const ServerProcess& s) {
  static const std::regex listening(R"(GMWeb server listening on 127\.0\.0\.1:(\d+)\n)");
  std::smatch m;
  // The text needs a name of its own: the match holds iterators into it, so searching a temporary
  // would leave m[1] pointing at freed memory.
  const std::string err = s.stderrText();
  // 0 stands for "no such line yet". The log is read once without waiting, so call this after
  // start().
  return std::regex_search(err, m, listening) ? std::stoi(m[1]) : 0;
}

// Cuts the token out of the route's answer by position. For {"code":"200","token":"abc"} the
// prefix is 23 characters of 28, and dropping the closing quote and brace leaves 3. Any other
// answer gives "", as does an answer whose token is empty.
std::string tokenOf(const std::string& body) {
  const std::string prefix = "{\"code\":\"200\",\"token\":\"";
  // The size check keeps the unsigned subtraction below from wrapping round when the body stops
  // right after the prefix.
  if (body.rfind(prefix, 0) != 0 || body.size() < prefix.size() + 2) return "";
  return body.substr(prefix.size(), body.size() - prefix.size() - 2);
}

// Joins the contents of every regular file below dir. The directory order is unspecified, so the
// result is fit for searching only, and a missing directory throws.
std::string filesUnder(const std::string& dir) {
  std::string all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) {
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
  return all;
}

// One server process serves all tests of this suite, since starting one for each would be slow and
// none of them changes its settings. A test here must leave it running for the next; tests that
// need other settings or an exit status start their own.
class Operator : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new ServerProcess(withCredentials());
    server->start();
    // Port 0 is configured, so the number is known only from the log once the listener is bound.
    gmPort = gmPortOf(*server);
  }
  static void TearDownTestSuite() {
    server->stop(SIGTERM);
    delete server;
    server = nullptr;
  }
  static ServerProcess* server;
  static int gmPort;
};
ServerProcess* Operator::server = nullptr;
int Operator::gmPort = 0;

TEST_F(Operator, ListensOnItsOwnPortAndAnnouncesIt) {
  ASSERT_GT(gmPort, 0) << server->stderrText();
  EXPECT_NE(gmPort, server->webPort());
  // This log line carries the configured port, 0, while the stdout line below carries the port
  // really bound.
  EXPECT_NE(server->stderrText().find("Starting GMWeb server at port:0\n"), std::string::npos);
  EXPECT_TRUE(server->waitForStdout("Starting server at port " + std::to_string(gmPort) + "\n"))
      << server->stdoutText();
  // Neither listener serves the other's routes.
  EXPECT_EQ(HttpCall(gmPort, "GET", "/dev/game/configReload").status, 404);
  EXPECT_EQ(HttpCall(gmPort, "GET", "/ping").status, 404);
  // The token route itself answers OPTIONS with 200 (see TokenRoute), so 204 shows that the
  // request did not reach it here.
  EXPECT_EQ(HttpCall(server->webPort(), "OPTIONS", "/fetch_rtc_token").status, 204);  // the /dev/ Cors answer
  EXPECT_EQ(HttpCall(server->webPort(), "POST", "/gmApi/cmd", "{}").status, 404);
}

TEST_F(Operator, CommandRoute) {
  auto get = HttpCall(gmPort, "GET", "/gmApi/cmd");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "Invalid request method");
  EXPECT_EQ(get.headers["Access-Control-Allow-Origin"], "*");
  EXPECT_EQ(get.headers["Access-Control-Allow-Headers"], "Content-Type");

  auto post = HttpCall(gmPort, "POST", "/gmApi/cmd", "{\"msg_id\":1,\"msg_body\":\"x\"}");
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, "");
  EXPECT_EQ(post.headers.count("Content-Type"), 0u);
  EXPECT_EQ(post.headers["Access-Control-Allow-Origin"], "*");
  // The logged {1 x} shows that both fields of the body were decoded.
  EXPECT_TRUE(server->waitForLog("http analy struct message:{1 x}\n"));
  // The log says that the service logicMgr is not registered, yet the answer above was 200: the
  // status only tells that the body could be read.
  EXPECT_TRUE(server->waitForLog("|服务未注册: logicMgr\n")) << server->stderrText();

  // Cut-off JSON, no JSON at all, a string for the number and a fraction all get the same 500 and
  // text, so a caller cannot tell them apart.
  for (const char* body : {"{\"msg_id\":1", "not json", "{\"msg_id\":\"1\"}", "{\"msg_id\":1.5}"}) {
    auto bad = HttpCall(gmPort, "POST", "/gmApi/cmd", body);
    EXPECT_EQ(bad.status, 500) << body;
    EXPECT_EQ(bad.body, "Error unmarshalling JSON") << body;
  }
}

TEST_F(Operator, TokenRoute) {
  auto options = HttpCall(gmPort, "OPTIONS", "/fetch_rtc_token");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.body, "");
  EXPECT_EQ(options.headers["Content-Type"], "application/json; charset=UTF-8");
  EXPECT_EQ(options.headers["Access-Control-Allow-Origin"], "*");
  EXPECT_EQ(options.headers["Access-Control-Allow-Methods"], "POST, OPTIONS");
  EXPECT_EQ(options.headers["Access-Control-Allow-Headers"], "*");

  auto get = HttpCall(gmPort, "GET", "/fetch_rtc_token");
  EXPECT_EQ(get.status, 404);
  EXPECT_EQ(get.body, "Unsupported method. Please check.");

  // Each body is paired with a piece its answer must hold. The field name follows the type or
  // number with no space, hence "stringuid". 4294967296 is 2^32, one more than an unsigned 32-bit
  // uid can hold. The last two bodies are not valid JSON: there the quote comes right after "Bad
  // request.", so no detail was added.
  const std::pair<std::string, std::string> refused[] = {
      {"{\"uid\":\"5\",\"ChannelName\":\"c\",\"role\":1}", "Wrong type provided for field stringuid"},
      {"{\"uid\":-5}", "Wrong type provided for field number -5uid"},
      {"{\"uid\":4294967296}", "Wrong type provided for field number 4294967296uid"},
      {"{\"uid\":2.5}", "Wrong type provided for field number 2.5uid"},
      {"{\"uid\":5,", "Bad request.\""},
      {"", "Bad request.\""},
  };
  for (const auto& [body, part] : refused) {
    auto r = HttpCall(gmPort, "POST", "/fetch_rtc_token", body);
    EXPECT_EQ(r.status, 400) << body;
    // rfind with position 0 can only match at the start, which makes it a "starts with" test.
    EXPECT_EQ(r.body.rfind("{\"code\":\"400\",\"token\":\"Bad request.", 0), 0u) << r.body;
    EXPECT_NE(r.body.find(part), std::string::npos) << r.body;
    EXPECT_EQ(r.headers["Content-Type"], "application/json");
  }

  // Role 2, then a role the route does not know: both subscriber tokens.
  std::vector<std::string> tokens;
  // The printed lines checked at the end of this test read "Role is 2" for both requests, so an
  // unknown role is turned into 2 before it is printed.
  for (const char* role : {"2", "5"}) {
    // The name is spelled channelName here and ChannelName in the other requests: the route takes
    // both. The uid is 2^32 - 1, the largest one accepted.
    auto r = HttpCall(gmPort, "POST", "/fetch_rtc_token",
                      std::string("{\"uid\":4294967295,\"channelName\":\"voice-1\",\"role\":") + role + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["Content-Type"], "application/json");
    tokens.push_back(tokenOf(r.body));
    auto t = DecodeToken(tokens.back());
    // This must be an ASSERT, because the lines below dereference t.
    ASSERT_TRUE(t) << r.body;
    EXPECT_EQ(t->appId, kAppId);
    EXPECT_EQ(t->channel, "voice-1");
    EXPECT_EQ(t->uid, "4294967295");
    EXPECT_EQ(t->expire, 180u);
    // Privilege 1 alone, ending with the token after 180 seconds; the role 1 token below carries
    // four.
    EXPECT_EQ(t->privileges, (std::map<uint16_t, uint32_t>{{1, 180}})) << "role " << role;
    EXPECT_TRUE(SignedWith(*t, kCert));
  }
  auto publisher = HttpCall(gmPort, "POST", "/fetch_rtc_token", "{\"uid\":3,\"ChannelName\":\"v\",\"role\":1}");
  auto t = DecodeToken(tokenOf(publisher.body));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->privileges.size(), 4u);

  // What the route printed: the request, never the token.
  EXPECT_TRUE(
      server->waitForStdout("uid is 4294967295\nChannelName is voice-1\nRole is 2\nuid is 4294967295\nChannelName is "
                            "voice-1\nRole is 2\nuid is 3\nChannelName is v\nRole is 1\n"))
      << server->stdoutText();
}

TEST_F(Operator, DevGetTokenIsAnHourLongSubscriberTokenForUserOne) {
  auto r = HttpCall(server->webPort(), "GET", "/dev/game/getToken");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["Content-Type"], "application/json; charset=utf-8");
  const std::string prefix = "{\"code\":200,\"message\":\"成功\",\"data\":\"";
  ASSERT_EQ(r.body.rfind(prefix, 0), 0u) << r.body;
  // The code is a number in this answer and a string in the operator route's, so tokenOf does not
  // fit. The last two characters, a quote and a brace, are dropped in the same way.
  const std::string token = r.body.substr(prefix.size(), r.body.size() - prefix.size() - 2);
  auto t = DecodeToken(token);
  ASSERT_TRUE(t) << r.body;
  EXPECT_EQ(t->channel, "1");
  EXPECT_EQ(t->uid, "1");
  EXPECT_EQ(t->expire, 3600u);
  EXPECT_EQ(t->privileges, (std::map<uint16_t, uint32_t>{{1, 3600}}));
  EXPECT_TRUE(SignedWith(*t, kCert));
  EXPECT_TRUE(server->waitForLog("接收到了===login1{\"code\":200,\"message\":\"成功\",\"data\":\"(withheld)\"}"))
      << server->stderrText();
  // Looks for 40 characters from inside the token, so a log line holding just that part of it is
  // found too. The first three are left out.
  EXPECT_EQ(server->stderrText().find(token.substr(3, 40)), std::string::npos);
}

TEST_F(Operator, OversizedBodyEndsOnlyItsConnection) {
  // The channel name alone is 1048576 + 16 = 1048592 characters, just over 1 MiB.
  const std::string huge = "{\"uid\":1,\"ChannelName\":\"" + std::string((1 << 20) + 16, 'c') + "\"}";
  for (const char* path : {"/fetch_rtc_token", "/gmApi/cmd"}) {
    int status = 0;
    // The server may close the connection while the body is still being sent, which HttpCall can
    // report by throwing. That counts as a refusal as well.
    try {
      status = HttpCall(gmPort, "POST", path, huge).status;
    } catch (const std::exception&) {
      status = -1;  // the connection was closed before an answer
    }
    EXPECT_NE(status, 200) << path;
    EXPECT_NE(status, 400) << path;
    // A new request on the same port must still be answered, so the listener outlived the refused
    // one.
    EXPECT_EQ(HttpCall(gmPort, "OPTIONS", "/fetch_rtc_token").status, 200);
  }
}

TEST(OperatorStartUp, WithoutCredentialsTokensAreEmpty) {
  ServerProcess server;  // no VANTOR_RTC_* in its environment
  server.start();
  const int gm = gmPortOf(server);
  auto r = HttpCall(gm, "POST", "/fetch_rtc_token", "{\"uid\":1,\"ChannelName\":\"c\",\"role\":1}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"code\":\"200\",\"token\":\"\"}");
  auto dev = HttpCall(server.webPort(), "GET", "/dev/game/getToken");
  EXPECT_EQ(dev.body, "{\"code\":200,\"message\":\"成功\",\"data\":\"\"}");
  EXPECT_EQ(server.stop(SIGTERM), 0);
  // Read after the stop, when the server can print nothing more.
  const std::string out = server.stdoutText();
  const std::string line = "RTC token not built: RTC app id is not set\n";
  const size_t first = out.find(line);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(line, first + 1), std::string::npos);  // once per request
  // The request's details are not printed when no token could be built.
  EXPECT_EQ(out.find("uid is 1\n"), std::string::npos);
}

TEST(OperatorStartUp, NoTokenOrCertificateIsPrintedOrLogged) {
  ServerProcess server(withCredentials());
  server.start();
  std::vector<std::string> tokens;
  for (int i = 0; i < 3; ++i)
    tokens.push_back(tokenOf(HttpCall(gmPortOf(server), "POST", "/fetch_rtc_token",
                                      "{\"uid\":" + std::to_string(i) + ",\"ChannelName\":\"c\",\"role\":1}")
                                 .body));
  auto dev = HttpCall(server.webPort(), "GET", "/dev/game/getToken");
  // This token is found by its leading "007", which occurs nowhere earlier in the answer, and 60
  // characters of it are enough for the search below.
  tokens.push_back(dev.body.substr(dev.body.find("007"), 60));
  EXPECT_EQ(server.stop(SIGTERM), 0);  // every log line and printed line is out now
  const std::string everything = server.stdoutText() + server.stderrText() + filesUnder(server.binDir() + "/Log");
  // Shows that the collected text really holds the route's output; without it the searches below
  // could pass on an empty capture.
  EXPECT_NE(everything.find("uid is 2\n"), std::string::npos);
  for (const auto& token : tokens) {
    // An empty or very short token would make the search meaningless. With more than 40
    // characters, at least 38 remain after the first three are skipped.
    ASSERT_GT(token.size(), 40u);
    EXPECT_EQ(everything.find(token.substr(3, 40)), std::string::npos);
  }
  EXPECT_EQ(everything.find(kCert), std::string::npos);
}

TEST(OperatorStartUp, GmPortThatCannotBeListenedOnEndsStartUp) {
  testing_support::HeldPort taken;
  // A port already in use, one above the maximum of 65535, and a negative one.
  for (const std::string& port : {taken.text(), std::string("70000"), std::string("-1")}) {
    ServerOptions o;
    // This server never becomes ready, so start() must not wait for it.
    o.waitReady = false;
    o.extraConfLines = {"GMPort = " + port};
    ServerProcess server(o);
    server.start();
    EXPECT_TRUE(server.waitForLog("GMPort " + port + " cannot be listened on")) << server.stderrText();
    EXPECT_EQ(server.stop(SIGTERM), 1) << port;
    EXPECT_NE(server.stderrText().find("GMWeb server listen failed"), std::string::npos) << port;
    // The small w matters: this text does not match the "GMWeb server listening on" line.
    EXPECT_EQ(server.stderrText().find("web server listening on"), std::string::npos) << port;
  }
}

// With VANTOR_DEV_LISTENER=operator the /dev/ API answers on GMPort only,
// without cross-origin headers; the client port answers its paths 404.
TEST(OperatorDev, TheDevApiMovesToTheOperatorListener) {
  ServerOptions o;
  o.env = {{"VANTOR_DEV_LISTENER", "operator"}};
  ServerProcess server(o);
  server.start();
  const int gm = gmPortOf(server);
  ASSERT_GT(gm, 0);
  auto moved = HttpCall(gm, "GET", "/dev/game/getRoomPage?page=1&pageSize=5");
  EXPECT_EQ(moved.status, 200);
  // No game has been started, so the page is empty, but it keeps its shape with a total of 0.
  EXPECT_EQ(moved.body, R"({"code":200,"message":"成功","data":{"records":[],"total":0}})");
  EXPECT_EQ(moved.headers.count("Access-Control-Allow-Origin"), 0u);
  auto gone = HttpCall(server.webPort(), "GET", "/dev/game/getRoomPage?page=1&pageSize=5");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "404 page not found");
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A /dev/ setting that cannot be used ends start-up before any listener opens.
TEST(OperatorDev, AnUnusableDevSettingEndsStartUp) {
  // An IPv4 prefix length ends at 32, so /40 is out of range, and "gm" is not the value "operator"
  // that the test above uses.
  const std::pair<const char*, const char*> cases[] = {
      {"VANTOR_DEV_ALLOW", "10.0.0.0/40"}, {"VANTOR_DEV_TOKEN", "tok3n-x9q"}, {"VANTOR_DEV_LISTENER", "gm"}};
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    ServerOptions o;
    o.waitReady = false;
    o.env = {{name, value}};
    ServerProcess server(o);
    server.start();
    EXPECT_TRUE(server.waitForLog(std::string(name))) << server.stderrText();
    EXPECT_TRUE(server.waitForLog("the server does not start")) << server.stderrText();
    EXPECT_EQ(server.stop(SIGTERM), 1);
    // Shorter than the text searched for in the GMPort test, so it matches the operator listener's
    // line too.
    EXPECT_EQ(server.stderrText().find("listening on"), std::string::npos);
    if (std::string(name) == "VANTOR_DEV_TOKEN") {
      EXPECT_EQ(server.stderrText().find(value), std::string::npos) << "a token is never logged";
    }
  }
}

}  // namespace
