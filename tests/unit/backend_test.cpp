// The back-end client against a real HTTP server on loopback: exact wallet
// bodies and signatures, result codes, the timeout, the failure journal, the
// ordering of queued calls and the broadcast address.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Base/Log/Log.h"
#include "Base/Settings.h"
#include "FakeBackend.h"
#include "HeldPort.h"
#include "Utils/HttpUtil.h"

namespace {

using testing_support::FakeBackend;

constexpr char kSecret[] = "S3cr3t-0123456789abcdefghijk";  // 28 printable characters
constexpr char kWalletPath[] = "/api/inner/operatingWallet";
constexpr char kJsonType[] = "application/json; charset=UTF-8";

// Wall-clock time, since the tests compare it with the time the client puts in its "t" header.
int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Gives each test its own back end, journal folder and settings. The settings and the base URL are
// shared by the whole process, so SetUp points them at this back end, and TearDown puts the saved
// settings back once the queues are empty.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Base::settings();
    Base::Settings s = saved_;
    // The base URL ends in a slash and the path starts with one, so the path's first character is
    // cut to avoid a double slash.
    s.walletUrl = backend_.baseUrl() + std::string(kWalletPath).substr(1);
    s.walletSecret = kSecret;
    s.gameIconUrl = "https://cdn.example/zemo.png";
    Base::SetSettings(s);
    // Broadcasts take their address from here, not from the wallet URL in the settings, so both
    // have to be set.
    Utils::SetBaseURL(backend_.baseUrl());
    // A folder of this test's own: the outbox and the reconciliation list
    // live beside the journal.
    dir_ =
        std::filesystem::path(::testing::TempDir()) / ("vantor-backend-" + std::to_string(::getpid()) + "-" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    journal_ = dir_ / "wallet_journal.log";
    Utils::SetWalletJournalPath(journal_.string());
  }

  void TearDown() override {
    // Calls still queued would otherwise run under the restored settings or write into a folder
    // that is being removed.
    Utils::WalletFlush();
    Utils::ChatFlush();
    Base::SetSettings(saved_);
    // With an error code, a failed removal does not throw out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Each line must be a complete JSON value, as parse throws on anything else. A journal that was
  // never created gives an empty list.
  std::vector<nlohmann::json> journalLines() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(journal_);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  std::string journalText() const {
    std::ifstream in(journal_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Holds the same secret as the settings, so that signatureOk can check what the client signed.
  // As a member it is built before SetUp asks for its address.
  FakeBackend backend_{kSecret};
  Base::Settings saved_;
  std::filesystem::path dir_;
  std::filesystem::path journal_;
};

TEST_F(BackendTest, RefundSendsExactBodyAndSignedHeaders) {
  const int64_t before = nowMs();
  // Log lines of earlier work are written out before the capture starts; the second drain, after
  // the flush, brings this call's own lines into it.
  Log::Drain();
  testing::internal::CaptureStdout();
  Utils::Rcfcz("12345", 300, 1);
  Utils::WalletFlush();
  Log::Drain();
  const std::string printed = testing::internal::GetCapturedStdout();
  // Taken after the flush, so the request's time must lie between `before` and `after`.
  const int64_t after = nowMs();

  const auto reqs = backend_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, kWalletPath);  // nothing in the query
  // Compared as text, so key order and spacing count too. The arguments "12345", 300 and 1 become
  // userId, goldCoins and type, and the id is sent as a number.
  EXPECT_EQ(r.body, R"({"gameType":1,"userWallets":[{"goldCoins":300,"type":1,"userId":12345}]})");
  // header() alone would not show a header sent twice, so the count is checked as well.
  for (const char* name : {"Content-Type", "sn", "t"}) EXPECT_EQ(r.headerCount(name), 1u) << name;
  EXPECT_EQ(r.header("Content-Type"), kJsonType);

  const std::string t = r.header("t");
  ASSERT_FALSE(t.empty());
  // Checked before stoll, which would throw on other text or stop quietly at the first character
  // that is not a digit.
  ASSERT_EQ(t.find_first_not_of("0123456789"), std::string::npos) << t;
  EXPECT_GE(std::stoll(t), before);
  EXPECT_LE(std::stoll(t), after);
  const std::string sn = r.header("sn");
  EXPECT_EQ(sn.size(), 32u);
  EXPECT_EQ(sn.find_first_not_of("0123456789abcdef"), std::string::npos) << sn;
  EXPECT_TRUE(backend_.signatureOk(r));
  EXPECT_FALSE(std::filesystem::exists(journal_)) << "a successful call is not journalled";
  // The body and the time are shown; the signature, a credential, is not.
  EXPECT_NE(printed.find("data: " + r.body), std::string::npos) << printed;
  EXPECT_NE(printed.find("t: " + t), std::string::npos) << printed;
  // The whole signature is searched for in the captured output, so this fails wherever it is
  // printed.
  EXPECT_EQ(printed.find(sn), std::string::npos) << printed;
}

TEST_F(BackendTest, UserIdTextBecomesItsDecimalValueOrZero) {
  struct Case {
    const char* uid;
    int64_t userId;
  };
  // Text counts only when all of it is a number: "12a" gives 0, not 12. The last one is above the
  // largest int64_t, 9223372036854775807, and also gives 0 instead of a clipped value.
  const Case cases[] = {{"12345", 12345}, {"abc", 0}, {"12a", 0}, {"", 0}, {"99999999999999999999", 0}};
  for (const Case& c : cases) EXPECT_EQ(Utils::UidNumber(c.uid), c.userId) << c.uid;

  // An id that cannot be read does not stop the call; it goes out with userId 0.
  Utils::Rcfcz("abc", 50, 2);
  Utils::WalletFlush();
  const auto reqs = backend_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"gameType":1,"userWallets":[{"goldCoins":50,"type":2,"userId":0}]})");
}

TEST_F(BackendTest, WalletResultFollowsTheAnswerCodeNotTheHttpStatus) {
  struct Case {
    const char* answer;
    unsigned status;
    int expected;
    const char* reason;  // journalled reason for a failure
  };
  // The second and third cases set the two codes against each other: code 500 under HTTP 200 fails
  // with 666, while code 200 under HTTP 500 succeeds. An answer that is not JSON counts as code 0.
  const Case cases[] = {
      {R"({"code":200,"msg":"ok","data":[]})", 200, 200, nullptr},
      {R"({"code":500,"msg":"no","data":[]})", 200, 666, "code 500"},
      {R"({"code":200,"msg":"ok","data":[]})", 500, 200, nullptr},
      {"<html>busy</html>", 200, 666, "code 0"},
  };
  const std::string body = R"({"gameType":1,"userWallets":[{"goldCoins":7,"type":2,"userId":9}]})";
  std::vector<std::string> reasons;
  for (const Case& c : cases) {
    backend_.setAnswer(c.answer, c.status);
    // PostData returns the result itself instead of queueing the call, so the journal can be read
    // afterwards without a flush.
    EXPECT_EQ(Utils::PostData(body), c.expected) << c.answer << " / HTTP " << c.status;
    if (c.reason) reasons.push_back(c.reason);
  }

  const auto lines = journalLines();
  // Two of the four cases fail, so exactly two lines are expected; a line for a success would
  // break the count.
  ASSERT_EQ(lines.size(), reasons.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["reason"], reasons[i]);
    EXPECT_EQ(lines[i]["url"], Base::settings().walletUrl);
    // The journal holds the body as nested JSON, not as a quoted string, so it is compared with
    // the parsed form.
    EXPECT_EQ(lines[i]["body"], nlohmann::json::parse(body));
    EXPECT_TRUE(lines[i]["time"].is_string());
  }
  EXPECT_EQ(journalText().find(kSecret), std::string::npos);
}

// The request went out and no answer came: the platform may have applied it,
// so it is listed for the operator, never journalled as a failure to replay.
TEST_F(BackendTest, SilentBackendIsListedAsUnknownNotJournalled) {
  // The back end still records the request but sends nothing back, which leaves the client without
  // a result code.
  backend_.setDropAnswers(true);
  Utils::Rcfcz("12345", 300, 1);
  Utils::WalletFlush();

  // One request also shows that the call was not sent again after the silence.
  ASSERT_EQ(backend_.requests().size(), 1u);
  EXPECT_TRUE(journalLines().empty());
  std::ifstream in(Utils::WalletUnknownPath());
  std::string line;
  // Asserted, because parsing the empty line of a missing file would throw.
  ASSERT_TRUE(std::getline(in, line));
  const auto listed = nlohmann::json::parse(line);
  EXPECT_EQ(listed["body"]["userWallets"][0]["userId"], 12345);
  EXPECT_FALSE(listed["reason"].get<std::string>().empty());
  EXPECT_EQ(line.find(kSecret), std::string::npos);
}

TEST_F(BackendTest, QueuedCallsReachTheBackendInOrder) {
  // A slow back end would let a second thread overtake; the one worker cannot.
  // A broadcast between them runs on its own worker (chatroom_test).
  backend_.setDelay(std::chrono::milliseconds(20));
  Utils::Rcfcz("1", 10, 2);
  Utils::Rcfcz("2", 20, 2);
  Utils::ChatRoomBroadcastAsync(77, 1, 5, "发送邀请失败，通知客户端再发起邀请");
  // Both rows travel in one request, in the order given; {30, 1, 3} means 30 coins, type 1, user
  // 3.
  Utils::PostWallet({{30, 1, 3}, {40, 1, 4}});
  Utils::Rcfcz("5", 50, 1);
  Utils::WalletFlush();
  // Each queue has its own flush, and the count at the end includes the broadcast, so both must be
  // empty first.
  Utils::ChatFlush();

  // The broadcast may arrive anywhere among the wallet calls, so it is filtered out before the
  // order is compared.
  std::vector<std::string> wallet;
  for (const auto& r : backend_.requests())
    if (r.path == kWalletPath) wallet.push_back(r.body);
  EXPECT_EQ(wallet, (std::vector<std::string>{
                        R"({"gameType":1,"userWallets":[{"goldCoins":10,"type":2,"userId":1}]})",
                        R"({"gameType":1,"userWallets":[{"goldCoins":20,"type":2,"userId":2}]})",
                        R"({"gameType":1,"userWallets":[{"goldCoins":30,"type":1,"userId":3},)"
                        R"({"goldCoins":40,"type":1,"userId":4}]})",
                        R"({"gameType":1,"userWallets":[{"goldCoins":50,"type":1,"userId":5}]})",
                    }));
  EXPECT_EQ(backend_.requests().size(), 5u) << "and the broadcast";
}

TEST_F(BackendTest, BroadcastGoesToBaseUrlJoinedWithoutASlash) {
  struct Case {
    const char* suffix;  // appended to "http://127.0.0.1:<port>/"
    const char* path;
  };
  // The base URL and the path are joined as they are: "v1/" gives /v1/api/..., while "game"
  // without a slash runs into the next word as /gameapi/...
  const Case cases[] = {
      {"", "/api/inner/chatRoomBroadcast"},
      {"v1/", "/v1/api/inner/chatRoomBroadcast"},
      {"game", "/gameapi/inner/chatRoomBroadcast"},
  };
  backend_.setAnswer(R"({"code":200,"msg":"sent","data":[]})");
  for (const Case& c : cases) {
    Utils::SetBaseURL(backend_.baseUrl() + c.suffix);
    const Utils::UserInfoRsp rsp = Utils::ChatRoomBroadcast(77, 1, 5);
    EXPECT_EQ(rsp.code, 200);
    EXPECT_EQ(rsp.msg, "sent");
    // ChatRoomBroadcast returns only once it has its answer, so the last recorded request is this
    // one.
    const auto r = backend_.requests().back();
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.header("Content-Type"), kJsonType);
    EXPECT_EQ(r.headerCount("sn") + r.headerCount("t"), 0u) << "broadcasts are not signed";
  }
}

// The two failures stay distinguishable: 0 when something answered but could not be read, 666 when
// no connection was made.
TEST_F(BackendTest, BroadcastFailureCodes) {
  backend_.setAnswer("not json");
  EXPECT_EQ(Utils::ChatRoomBroadcast(1, 1, 2).code, 0) << "an answer that is not JSON";

  testing_support::HeldPort refusing;  // nothing listens there, and nobody can start to
  Utils::SetBaseURL("http://127.0.0.1:" + refusing.text() + "/");
  const Utils::UserInfoRsp rsp = Utils::ChatRoomBroadcast(1, 1, 2);
  EXPECT_EQ(rsp.code, 666) << "no back end listening";
  EXPECT_TRUE(rsp.msg.empty());
  EXPECT_TRUE(rsp.data.empty());
}

TEST(BackendRecords, AnswerKeysMatchWithoutRegardToCase) {
  const Utils::UserInfoRsp rsp = Utils::DecodeUserInfoRsp(
      R"({"Code":200,"MSG":"ok","data":[{"userid":7,"UserNo":8,"nickname":"n","Avatar":"a","gender":1,"goldcoins":9}]})");
  // The printed row runs userId, userNo, nickName, avatar, gender, goldCoins, so one comparison
  // shows that each oddly cased key reached its own field.
  EXPECT_EQ(Utils::ToString(rsp), "{200 ok [{7 8 n a 1 9}]}");
}

// Needs no fixture, since the record is built from the arguments without a back end. The avatar
// comes before the nickname in the call; userNo, gender and the million coins do not come from the
// arguments.
TEST(BackendRecords, UserDataIsAnsweredLocally) {
  const Utils::UserInfoRsp rsp = Utils::GetFbData(42, "https://a/b.png", "Nick", 5);
  EXPECT_EQ(rsp.code, 200);
  EXPECT_EQ(rsp.msg, "");
  ASSERT_EQ(rsp.data.size(), 1u);
  const Utils::UserInfoDataRsp& row = rsp.data[0];
  EXPECT_EQ(row.userId, 42);
  EXPECT_EQ(row.userNo, 0);
  EXPECT_EQ(row.nickName, "Nick");
  EXPECT_EQ(row.avatar, "https://a/b.png");
  EXPECT_EQ(row.gender, 0);
  EXPECT_EQ(row.goldCoins, 1000000);
}

}  // namespace
