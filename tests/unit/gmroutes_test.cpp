// The operator listener's routes, called as the listener calls them.
#include "GmWeb/GmRoutes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <nlohmann/json.hpp>

#include "Base/Log/Log.h"
#include "Base/Service/Service.h"
#include "Base/Settings.h"
#include "GmWeb/DevGate.h"
#include "GmWeb/Health.h"
#include "GmWeb/Token.h"
#include "LogCapture.h"
#include "TokenReader.h"

namespace {

namespace http = boost::beast::http;
using GmWeb::Request;
using GmWeb::Response;
using testing_support::DecodeToken;
using testing_support::LogCapture;
using testing_support::SignedWith;

const std::string kAppId = testing_support::kTestRtcAppId;
const std::string kCert = testing_support::kTestRtcCert;

// Builds the request in memory as HTTP/1.1, which Beast writes as 11. The payload headers are
// worked out from the body's size, so prepare_payload has to come after the body is assigned; the
// other way round, the headers would describe an empty body.
Request request(http::verb method, const std::string& target, const std::string& body = "") {
  Request r{method, target, 11};
  r.body() = body;
  r.prepare_payload();
  return r;
}

// Calls the handler as a plain function, with no socket and no path lookup between them, so a test
// that uses it says nothing about whether the path is registered.
Response fetch(const std::string& body) {
  return GmWeb::rtcTokenHandler(request(http::verb::post, "/fetch_rtc_token", body));
}

// Pastes both values in without JSON escaping, which holds as long as they contain no quote or
// backslash. The result is compared byte for byte with the reply, so the order of the keys and the
// absence of spaces are part of what is checked.
std::string tokenReply(const std::string& code, const std::string& token) {
  return "{\"code\":\"" + code + "\",\"token\":\"" + token + "\"}";
}

// The token of a 200 reply.
std::string tokenOf(const Response& r) {
  const std::string prefix = "{\"code\":\"200\",\"token\":\"";
  // rfind with position 0 is a starts-with test. The 2 taken off at the end are the closing quote
  // and brace: with the 23-character prefix and the token abc the body has 28 characters, and 28 -
  // 23 - 2 leaves the 3 of the token. A reply with another code gives an empty string, and so does
  // a 200 reply whose token is empty.
  if (r.body().rfind(prefix, 0) != 0) return "";
  return r.body().substr(prefix.size(), r.body().size() - prefix.size() - 2);
}

// Settings, the route table and the services are process-wide, so each test gets them freshly set
// and gives them back. The saved settings are taken before anything is changed and put back last,
// which lets a test call SetSettings as often as it likes without a restore of its own.
class GmRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Base::settings();
    Base::Settings s = saved_;
    s.rtcAppId = kAppId;
    s.rtcAppCertificate = kCert;
    Base::SetSettings(s);
    GmWeb::ResetGmRoutes();
    Service::Init();
  }
  void TearDown() override {
    Service::UnInit();
    GmWeb::ResetGmRoutes();
    Base::SetSettings(saved_);
  }
  Base::Settings saved_;
};

TEST_F(GmRoutes, TokenRouteMethods) {
  auto options = GmWeb::rtcTokenHandler(request(http::verb::options, "/fetch_rtc_token"));
  EXPECT_EQ(options.result_int(), 200);
  EXPECT_EQ(options.body(), "");
  EXPECT_EQ(options[http::field::content_type], "application/json; charset=UTF-8");
  EXPECT_EQ(options[http::field::access_control_allow_origin], "*");
  EXPECT_EQ(options[http::field::access_control_allow_methods], "POST, OPTIONS");
  EXPECT_EQ(options[http::field::access_control_allow_headers], "*");
  // These requests carry a body that a POST would accept, so the 404 shows that the method alone
  // decides. HEAD has a body text here too, because the response object is examined before any
  // serializer would leave it out.
  for (auto method : {http::verb::get, http::verb::put, http::verb::delete_, http::verb::head}) {
    auto r = GmWeb::rtcTokenHandler(request(method, "/fetch_rtc_token", "{\"uid\":1}"));
    EXPECT_EQ(r.result_int(), 404) << method;
    EXPECT_EQ(r.body(), "Unsupported method. Please check.");
    EXPECT_EQ(r[http::field::access_control_allow_methods], "POST, OPTIONS");
  }
}

TEST_F(GmRoutes, TokenRouteRefusesBodiesItCannotRead) {
  const std::string wrong = "Bad request. Wrong type provided for field ";
  // A wrong type is reported as the JSON kind, the field and the struct name run together without
  // separators: {"uid":-1} gives "number -1", "uid" and "rtc_int_token_struct". The field appears
  // in its declared spelling, so the key UID is reported as uid and channelname as ChannelName. A
  // number keeps its literal when the field is numeric but not when the field is a string. A value
  // that is wrong at the top level has neither field nor struct in its message.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Bad request."},
      {"   ", "Bad request."},
      {"not json", "Bad request."},
      {"{\"uid\":1", "Bad request."},
      {"{\"uid\":1,", "Bad request."},
      {"{\"uid\":\"x\",", "Bad request."},  // malformed outranks a wrong type
      {"{\"uid\":01}", "Bad request."},
      {"{\"uid\":1e400}", "Bad request."},
      {"{\"uid\":\"12\"}", wrong + "stringuidrtc_int_token_struct"},
      {"{\"uid\":-1}", wrong + "number -1uidrtc_int_token_struct"},
      {"{\"uid\":-0}", wrong + "number -0uidrtc_int_token_struct"},
      {"{\"uid\":4294967296}", wrong + "number 4294967296uidrtc_int_token_struct"},
      {"{\"uid\":18446744073709551616}", wrong + "number 18446744073709551616uidrtc_int_token_struct"},
      {"{\"uid\":1.5}", wrong + "number 1.5uidrtc_int_token_struct"},
      {"{\"uid\":1E3}", wrong + "number 1E3uidrtc_int_token_struct"},
      {"{\"uid\":true}", wrong + "booluidrtc_int_token_struct"},
      {"{\"uid\":[1]}", wrong + "arrayuidrtc_int_token_struct"},
      {"{\"UID\":{\"a\":1}}", wrong + "objectuidrtc_int_token_struct"},
      {"{\"channelname\":5}", wrong + "numberChannelNamertc_int_token_struct"},
      {"{\"ChannelName\":false}", wrong + "boolChannelNamertc_int_token_struct"},
      {"{\"role\":\"1\"}", wrong + "stringrolertc_int_token_struct"},
      {"{\"role\":-2}", wrong + "number -2rolertc_int_token_struct"},
      {"{\"uid\":\"x\",\"role\":-1}", wrong + "stringuidrtc_int_token_struct"},  // the first one
      {"[1]", wrong + "array"},
      {"5", wrong + "number"},
      {"\"x\"", wrong + "string"},
      {"true", wrong + "bool"},
  };
  for (const auto& [body, message] : cases) {
    auto r = fetch(body);
    EXPECT_EQ(r.result_int(), 400) << body;
    EXPECT_EQ(r.body(), tokenReply("400", message)) << body;
    EXPECT_EQ(r[http::field::content_type], "application/json") << body;
    EXPECT_EQ(r[http::field::access_control_allow_origin], "*");
  }
  // A good field ahead of the bad one does not rescue the request: the role has already been read
  // when uid fails, and the whole body is still refused.
  EXPECT_EQ(fetch("{\"role\":1,\"uid\":-1}").result_int(), 400);
}

TEST_F(GmRoutes, TokenRouteReadsWhatItCan) {
  struct Case {
    std::string body, channel, uid;
    // The number of privileges expected in the token: 4 when the role is 1, otherwise 1. A 0 is no
    // real count but marks a row whose request must be refused with 400.
    size_t privileges;
  };
  // 4294967295 is the largest uid taken; the refusal table has the next number up. Keys match in
  // any letter case, unknown keys are skipped whatever they hold, and null leaves a field at its
  // default, as does a missing field. Text after the first complete value is ignored, so the
  // second row succeeds, while the last row fails on its first object although the second object
  // is valid.
  const Case cases[] = {
      {"{\"uid\":4294967295,\"channelname\":\"c\",\"ROLE\":1}", "c", "4294967295", 4},
      {"{\"Uid\":7,\"CHANNELNAME\":\"room 7\",\"role\":2} and then anything", "room 7", "7", 1},
      {"{\"uid\":null,\"ChannelName\":null,\"other\":{\"uid\":\"x\"},\"more\":[true]}", "", "", 1},
      {"null", "", "", 1},
      {"{}", "", "", 1},
      {"{\"uid\":\"x\"}{\"uid\":5}", "", "", 0},  // only the first value counts: refused
  };
  for (const auto& c : cases) {
    auto r = fetch(c.body);
    if (c.privileges == 0) {
      EXPECT_EQ(r.result_int(), 400) << c.body;
      continue;
    }
    ASSERT_EQ(r.result_int(), 200) << c.body << " " << r.body();
    EXPECT_EQ(r[http::field::content_type], "application/json");
    auto t = DecodeToken(tokenOf(r));
    ASSERT_TRUE(t) << r.body();
    EXPECT_EQ(t->channel, c.channel);
    EXPECT_EQ(t->uid, c.uid);
    EXPECT_EQ(t->expire, 180u);
    EXPECT_EQ(t->privileges.size(), c.privileges) << c.body;
    // This entry exists in both kinds of token. Where the size is 1 it is the sole entry, so the
    // lookup also tells which privilege a non-publishing token carries; at() throws if it is
    // absent.
    EXPECT_EQ(t->privileges.at(1), 180u);
    EXPECT_TRUE(SignedWith(*t, kCert));
  }
}

// Only a request that asks for 1 may publish; any other request, whatever
// the requests before it asked for, may only join.
TEST_F(GmRoutes, EachTokenHasTheRoleOfItsOwnRequest) {
  // role field of the body ("" for none), role the token is built with
  const std::pair<std::string, int> steps[] = {
      {",\"role\":5", 2}, {",\"role\":1", 1}, {"", 2},  {",\"role\":1", 1}, {",\"role\":0", 2},
      {",\"role\":1", 1}, {",\"role\":7", 2}, {",\"role\":2", 2}, {",\"role\":null", 2}, {",\"ROLE\":1", 1},
  };
  // The steps run in one process and their order matters. Requests for 1 are followed by ones with
  // no role, 0, 7 and null, so a role remembered from the previous request would show up as 4
  // privileges where 1 is due.
  for (const auto& [role, used] : steps) {
    SCOPED_TRACE(role);
    // Log lines may still be pending when a call returns. Draining before the capture keeps
    // earlier steps' lines out of it, and draining again before it is read makes sure this
    // request's lines are in.
    Log::Drain();
    testing::internal::CaptureStdout();
    auto r = fetch("{\"uid\":4294967295,\"ChannelName\":\"c\"" + role + "}");
    Log::Drain();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(r.result_int(), 200);
    auto t = DecodeToken(tokenOf(r));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->privileges.size(), used == 1 ? 4u : 1u);
    // The last line logs the role the token is built with, not the one asked for: a body with role
    // 5 must print "Role is 2".
    EXPECT_EQ(out, "uid is 4294967295\nChannelName is c\nRole is " + std::to_string(used) + "\n");
  }
  EXPECT_EQ(GmWeb::TokenRoleFor(1), GmWeb::kRolePublisher);
  for (uint32_t other : {0u, 2u, 3u, 4294967295u}) EXPECT_EQ(GmWeb::TokenRoleFor(other), GmWeb::kRoleSubscriber);
}

TEST_F(GmRoutes, MissingOrMalformedCredentialsGiveTheEmptyToken) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "RTC token not built: RTC app id is not set\n"},
      {kAppId + "0", "RTC token not built: RTC app id is not 32 hexadecimal characters\n"},
  };
  // Starting from the current settings changes the app id alone and leaves the certificate valid.
  // Since kAppId builds tokens in the other tests, adding one hexadecimal digit gives an id that
  // is wrong in length only, 33 characters. The captured output must equal the one line, so the
  // uid, channel and role lines are not printed when no token is built. The HTTP status stays 200,
  // and the empty token is the caller's only sign of failure.
  for (const auto& [appId, line] : cases) {
    Base::Settings s = Base::settings();
    s.rtcAppId = appId;
    Base::SetSettings(s);
    Log::Drain();
    testing::internal::CaptureStdout();
    auto r = fetch("{\"uid\":9,\"ChannelName\":\"c\",\"role\":1}");
    Log::Drain();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), line);
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), tokenReply("200", ""));
  }
}

TEST_F(GmRoutes, OperatorCommandWithoutService) {
  struct Case {
    http::verb method;
    std::string body;
    int status;
    std::string reply;
  };
  // The method is judged before the body, so a valid body sent with PUT still gets 405. Unlike the
  // token route, this one parses the body as a whole: {"msg_id":1} followed by {} is an error. The
  // id is a signed 64-bit number, hence -9223372036854775808 passes and 9223372036854775808, one
  // above the maximum, does not. Missing fields are allowed.
  const Case cases[] = {
      {http::verb::get, "", 405, "Invalid request method"},
      {http::verb::put, "{\"msg_id\":1,\"msg_body\":\"x\"}", 405, "Invalid request method"},
      {http::verb::options, "", 405, "Invalid request method"},
      {http::verb::post, "", 500, "Error unmarshalling JSON"},
      {http::verb::post, "{\"msg_id\":1", 500, "Error unmarshalling JSON"},
      {http::verb::post, "{\"msg_id\":1} {}", 500, "Error unmarshalling JSON"},
      {http::verb::post, "{\"msg_id\":\"1\"}", 500, "Error unmarshalling JSON"},
      {http::verb::post, "{\"msg_id\":1.5}", 500, "Error unmarshalling JSON"},
      {http::verb::post, "{\"msg_id\":9223372036854775808}", 500, "Error unmarshalling JSON"},
      {http::verb::post, "{\"msg_body\":5}", 500, "Error unmarshalling JSON"},
      {http::verb::post, "[]", 500, "Error unmarshalling JSON"},
      {http::verb::post, "{\"msg_id\":1,\"msg_body\":\"x\"}", 200, ""},
      {http::verb::post, "{\"msg_id\":-9223372036854775808}", 200, ""},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto r = GmWeb::GmCmd(request(c.method, "/gmApi/cmd", c.body));
    EXPECT_EQ(r.result_int(), c.status) << c.body;
    EXPECT_EQ(r.body(), c.reply) << c.body;
    EXPECT_EQ(r[http::field::access_control_allow_origin], "*");
    EXPECT_EQ(r[http::field::access_control_allow_headers], "Content-Type");
    // A readable command is passed on even though nothing is registered under logicMgr. That shows
    // up in the log alone: the client gets 200 with an empty body and no content type. For the
    // refused rows the log line must be absent, which proves that the service was not called.
    const bool called = c.status == 200;
    EXPECT_EQ(log.Text().find("服务未注册: logicMgr") != std::string::npos, called) << log.Text();
    if (called) {
      EXPECT_EQ(r.count(http::field::content_type), 0u);
    }
  }
  LogCapture log;
  GmWeb::GmCmd(request(http::verb::post, "/gmApi/cmd", "{\"MSG_ID\":3,\"Msg_Body\":\"text\",\"x\":[1]}"));
  EXPECT_NE(log.Text().find("http analy struct message:{3 text}\n"), std::string::npos) << log.Text();
}

// A service that answers every request with its arguments' second value.
class Answering final : public Service::Handler {
 public:
  // The answer is fixed here and sent back for each synchronous message; what the message
  // contained goes into `seen` instead.
  explicit Answering(std::string answer) : answer_(std::move(answer)) {}
  // Keeps pointers to the queue and the wait group, which belong to the caller and must outlive
  // Run. Init has to come before Run, because Run uses both without checking them.
  std::string Init(Service::Queue& ch, Service::WaitGroup& wg, const Service::Values&) override {
    ch_ = &ch;
    wg_ = &wg;
    running_ = true;
    return "";
  }
  void Run() override {
    Service::Msg m;
    while (ch_->pop(m)) {
      // Written before the promise is fulfilled, so a caller that waits for the answer can read it
      // afterwards without a race. any_cast wants the exact types: an int passed in place of
      // int64_t would throw std::bad_any_cast.
      seen = m.Cmd + " " + std::to_string(std::any_cast<int64_t>(m.Args.at(0))) + " " +
             std::any_cast<std::string>(m.Args.at(1));
      if (m.Sync) m.Done->set_value({answer_});
    }
    running_ = false;
    wg_->done();
  }
  void Shutdown() override {}
  bool Status() override { return running_; }
  void UnInit() override {}
  // Static because the test hands its instance over in a unique_ptr and has no pointer left to
  // ask.
  static inline std::string seen;

 private:
  std::string answer_;
  Service::Queue* ch_ = nullptr;
  Service::WaitGroup* wg_ = nullptr;
  std::atomic<bool> running_{false};
};

TEST_F(GmRoutes, OperatorCommandAnsweredByAService) {
  Service::Register("logicMgr", std::make_unique<Answering>("<a&b> \"ok\""), {});
  Service::Run();
  LogCapture log;
  auto r = GmWeb::GmCmd(request(http::verb::post, "/gmApi/cmd", "{\"msg_id\":12,\"msg_body\":\"reload\"}"));
  EXPECT_EQ(Answering::seen, "GMOnHandle 12 reload");
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r[http::field::content_type], "application/json");
  EXPECT_EQ(r.body(), "\"\\u003ca\\u0026b\\u003e \\\"ok\\\"\"\n");
  EXPECT_NE(log.Text().find("http send message:<a&b> \"ok\"\n"), std::string::npos) << log.Text();
}

TEST_F(GmRoutes, OnlyRegisteredPathsAreServed) {
  auto status = [](http::verb method, const std::string& path) {
    return GmWeb::GmRoute(request(method, path), path).result_int();
  };
  EXPECT_EQ(status(http::verb::get, "/gmApi/cmd"), 404);
  EXPECT_EQ(GmWeb::Create(-1), false);  // registers /gmApi/cmd all the same
  // 405 instead of 404 means the path was found and the command handler turned the GET away. The
  // token path stays unknown until InitSw has run, so the two registrations are separate steps.
  EXPECT_EQ(status(http::verb::get, "/gmApi/cmd"), 405);
  EXPECT_EQ(status(http::verb::options, "/fetch_rtc_token"), 404);
  Log::Drain();
  testing::internal::CaptureStdout();
  GmWeb::InitSw();
  Log::Drain();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Starting server at port 0\n");
  EXPECT_EQ(status(http::verb::options, "/fetch_rtc_token"), 200);
  // Paths are matched exactly: a trailing slash, another letter case or a longer path counts as
  // unknown, even with both real routes registered.
  for (const char* path : {"/gmApi/cmd/", "/gmapi/cmd", "/fetch_rtc_token/x", "/ping", "/dev/game/getToken", "/"}) {
    auto r = GmWeb::GmRoute(request(http::verb::post, path, "{}"), path);
    EXPECT_EQ(r.result_int(), 404) << path;
    EXPECT_EQ(r.body(), "404 page not found") << path;
  }
}

// The gate of the /dev/ API: which listener serves it, who may call it, and
// what the others get. The route behind is the page of rooms in use.
TEST_F(GmRoutes, DevGate) {
  using GmWeb::DevSite;
  const std::string token(32, 'k');
  struct Case {
    const char* name;
    std::string allow;  // VANTOR_DEV_ALLOW ("" none)
    bool withToken;     // VANTOR_DEV_TOKEN set to `token`
    bool onOperator;    // VANTOR_DEV_LISTENER=operator
    DevSite site;
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    http::verb method;
    int status;
    bool cors;  // the cross-origin headers are on the reply
  };
  const std::string bearer = "Bearer " + token;
  // The rows fix the order of the checks. The wrong listener gives 404 before anything else, a
  // refused network gives 403 even with the right bearer token, and a missing or wrong token gives
  // 401. In these rows the cross-origin headers appear on the client listener when neither an
  // allow list nor a token is set, and that includes the 404 replies.
  const Case cases[] = {
      {"open by default", "", false, false, DevSite::Client, "203.0.113.9", {}, http::verb::get, 200, true},
      {"open: a preflight", "", false, false, DevSite::Client, "203.0.113.9", {}, http::verb::options, 204, true},
      {"open: not on the operator listener", "", false, false, DevSite::Operator, "127.0.0.1", {}, http::verb::get,
       404, false},
      {"network allowed", "127.0.0.0/8", false, false, DevSite::Client, "127.0.0.1", {}, http::verb::get, 200, false},
      {"network allowed, dual stack", "127.0.0.1", false, false, DevSite::Client, "::ffff:127.0.0.1", {},
       http::verb::get, 200, false},
      {"network refused", "10.0.0.0/8", false, false, DevSite::Client, "127.0.0.1", {}, http::verb::get, 403, false},
      {"network refused, bearer or not", "10.0.0.0/8", true, false, DevSite::Client, "127.0.0.1",
       {{"Authorization", bearer}}, http::verb::get, 403, false},
      {"a browser from another site", "127.0.0.0/8", false, false, DevSite::Client, "127.0.0.1",
       {{"Sec-Fetch-Site", "cross-site"}}, http::verb::get, 403, false},
      {"a browser on the same origin", "127.0.0.0/8", false, false, DevSite::Client, "127.0.0.1",
       {{"Sec-Fetch-Site", "same-origin"}}, http::verb::get, 200, false},
      {"restricted: a preflight gets no cross-origin headers", "127.0.0.0/8", false, false, DevSite::Client,
       "127.0.0.1", {}, http::verb::options, 204, false},
      {"token", "", true, false, DevSite::Client, "203.0.113.9", {{"Authorization", bearer}}, http::verb::get, 200,
       false},
      {"token, scheme in any case", "", true, false, DevSite::Client, "203.0.113.9",
       {{"Authorization", "bearer " + token}}, http::verb::get, 200, false},
      {"no token", "", true, false, DevSite::Client, "203.0.113.9", {}, http::verb::get, 401, false},
      {"wrong token", "", true, false, DevSite::Client, "203.0.113.9",
       {{"Authorization", "Bearer " + std::string(32, 'j')}}, http::verb::get, 401, false},
      {"token with a tail", "", true, false, DevSite::Client, "203.0.113.9", {{"Authorization", bearer + "x"}},
       http::verb::get, 401, false},
      {"token cut short", "", true, false, DevSite::Client, "203.0.113.9",
       {{"Authorization", bearer.substr(0, bearer.size() - 1)}}, http::verb::get, 401, false},
      {"token as Basic", "", true, false, DevSite::Client, "203.0.113.9", {{"Authorization", "Basic " + token}},
       http::verb::get, 401, false},
      {"token in another header", "", true, false, DevSite::Client, "203.0.113.9", {{"X-Token", token}},
       http::verb::get, 401, false},
      {"moved: served on the operator listener", "", false, true, DevSite::Operator, "127.0.0.1", {},
       http::verb::get, 200, false},
      {"moved: gone from the client listener", "", false, true, DevSite::Client, "127.0.0.1", {}, http::verb::get,
       404, true},
      {"moved, with a token", "", true, true, DevSite::Operator, "127.0.0.1", {}, http::verb::get, 401, false},
      {"unknown /dev/ path when served", "", false, false, DevSite::Client, "127.0.0.1", {}, http::verb::post, 404,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from the saved settings rather than the previous row's, so an allow list or
    // token cannot leak from one row into the next.
    Base::Settings s = saved_;
    s.devAllow.clear();
    if (!c.allow.empty()) {
      ASSERT_EQ(Base::ParseNetworks(c.allow, s.devAllow), "");
    }
    s.devToken = c.withToken ? token : "";
    s.devListener = c.onOperator ? Base::DevListener::Operator : Base::DevListener::Web;
    Base::SetSettings(s);
    Request req = request(c.method, "/dev/game/getRoomPage?page=1&pageSize=5");
    for (const auto& [k, v] : c.headers) req.set(k, v);
    const uint64_t refusedBefore = GmWeb::DevRefusals();
    std::optional<GmWeb::DevResponse> got;
    // The reply arrives through a callback that writes to a local variable of this loop. The check
    // right after it therefore also requires ServeDev to have answered by the time it returns.
    GmWeb::ServeDev(req, "/dev/game/getRoomPage", c.peer, c.site, [&](GmWeb::DevResponse r) { got = std::move(r); });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->result_int(), c.status) << got->body();
    EXPECT_EQ(got->count(http::field::access_control_allow_origin), c.cors ? 1u : 0u);
    // The counter runs on through the whole process, so only the difference is meaningful. 401 and
    // 403 add one each; a 404 is not counted as a refusal.
    EXPECT_EQ(GmWeb::DevRefusals() - refusedBefore, (c.status == 401 || c.status == 403) ? 1u : 0u);
    if (c.status == 200) {
      EXPECT_EQ(nlohmann::json::parse(got->body())["code"], 200);
    }
    if (c.status == 401 || c.status == 403) {
      // Both refusals send the same text, so the body does not tell a caller which check failed.
      // The status does, and so does the WWW-Authenticate header, which goes with 401 alone.
      EXPECT_EQ(got->body(), R"({"code":666,"message":"无权访问该接口","data":null})");
    }
    EXPECT_EQ(got->count(http::field::www_authenticate), c.status == 401 ? 1u : 0u);
  }
}

TEST(Health, HealthzAnswersOnceTheTablesAreLoaded) {
  // The loaded flag is process-wide and this test has no fixture, so it is cleared both here and
  // at the end; otherwise the result would depend on which tests ran before.
  GmWeb::ResetHealth();
  auto before = GmWeb::Healthz(request(http::verb::get, "/healthz"));
  EXPECT_EQ(before.result_int(), 503);
  EXPECT_EQ(before.body(), "{\"status\":\"starting\",\"tablesLoaded\":false}\n");
  GmWeb::MarkTablesLoaded();
  auto after = GmWeb::Healthz(request(http::verb::get, "/healthz"));
  EXPECT_EQ(after.result_int(), 200);
  EXPECT_EQ(after.body(), "{\"status\":\"up\",\"tablesLoaded\":true}\n");
  EXPECT_EQ(after[http::field::content_type], "application/json");
  for (auto method : {http::verb::post, http::verb::head, http::verb::options}) {
    auto r = GmWeb::Readyz(request(method, "/readyz"));
    EXPECT_EQ(r.result_int(), 405);
    EXPECT_EQ(r[http::field::allow], "GET");
  }
  GmWeb::ResetHealth();
}

struct ReadyCase {
  const char* name;
  // Changes one thing in a state that is ready in all respects, so a failing row points at the
  // single condition it touches.
  std::function<void(GmWeb::ReadyState&)> change;
  bool ready;
  bool accepting;
  bool dbReachable;
};

class Readiness : public ::testing::TestWithParam<ReadyCase> {};

TEST_P(Readiness, FollowsTablesListenerConnectionsAndWalletButNotTheDatabase) {
  GmWeb::ReadyState s;
  s.tablesLoaded = s.listening = s.dbOpened = true;
  s.connections = 5;
  s.connectionCap = 10;
  // The backlog starts exactly at its maximum and the state still counts as ready; 4 against 3 is
  // the first value that does not. The connection cap works the other way: 10 connections of 10
  // already stop accepting.
  s.walletBacklog = 3;
  s.walletBacklogMax = 3;
  s.dbLastStatement = "ok";
  s.roomIdFirst = 100;
  s.roomIdLast = 199;
  GetParam().change(s);
  auto r = GmWeb::ReadyReply(s, 11);
  auto j = nlohmann::json::parse(r.body());
  EXPECT_EQ(r.result_int(), GetParam().ready ? 200 : 503) << r.body();
  EXPECT_EQ(j["ready"], GetParam().ready);
  // Accepting is the narrower question. Tables not loaded or a wallet backlog of 4 make the server
  // unready while it still accepts, whereas not listening, stopping, draining or a full connection
  // count clear both flags. The database changes neither and is just reported: unreachable when it
  // was never opened or the last statement failed, reachable when no statement has run yet.
  EXPECT_EQ(j["accepting"], GetParam().accepting);
  EXPECT_EQ(j["draining"], s.draining);
  EXPECT_EQ(j["database"]["reachable"], GetParam().dbReachable);
  EXPECT_EQ(j["walletBacklog"], s.walletBacklog);
  EXPECT_EQ(j["walletBacklogMax"], 3);
  EXPECT_EQ(j["roomIds"], nlohmann::json::parse(R"({"first":100,"last":199})"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Readiness,
    ::testing::Values(ReadyCase{"AllWell", [](auto&) {}, true, true, true},
                      ReadyCase{"TablesNotLoaded", [](auto& s) { s.tablesLoaded = false; }, false, true, true},
                      ReadyCase{"NotListening", [](auto& s) { s.listening = false; }, false, false, true},
                      ReadyCase{"Stopping", [](auto& s) { s.stopping = true; }, false, false, true},
                      ReadyCase{"Draining", [](auto& s) { s.draining = true; }, false, false, true},
                      ReadyCase{"AtTheConnectionCap", [](auto& s) { s.connections = 10; }, false, false, true},
                      ReadyCase{"WalletBacklogAboveItsBound", [](auto& s) { s.walletBacklog = 4; }, false, true, true},
                      ReadyCase{"DatabaseNeverOpened", [](auto& s) { s.dbOpened = false; }, true, true, false},
                      ReadyCase{"LastStatementFailed", [](auto& s) { s.dbLastStatement = "failed"; }, true, true,
                                false},
                      ReadyCase{"NoStatementYet", [](auto& s) { s.dbLastStatement = "none"; }, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
