// The durable wallet outbox against a real HTTP server on loopback: the
// records of each outcome, where failed and unknown calls are written,
// batching of waiting calls, and recovery from a file left by a stopped
// server. Every file lives in a folder of its own below the test temp folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Base/Settings.h"
#include "FakeBackend.h"
#include "LogCapture.h"
#include "Utils/HttpPost.h"
#include "Utils/HttpUtil.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::FakeBackend;
using testing_support::LogCapture;

constexpr char kSecret[] = "outbox-secret-0123456789abcd";
constexpr char kWalletPath[] = "api/inner/operatingWallet";

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<json> readLines(const fs::path& p) {
  std::vector<json> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

// The outbox lines that parse; a torn one left by a crash may not.
std::vector<json> readRecords(const fs::path& p) {
  std::vector<json> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);)
    if (json r = json::parse(line, nullptr, false); !r.is_discarded()) out.push_back(r);
  return out;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string body(int64_t coins, int type, int64_t user) {
  return R"({"gameType":1,"userWallets":[{"goldCoins":)" + std::to_string(coins) + R"(,"type":)" +
         std::to_string(type) + R"(,"userId":)" + std::to_string(user) + "}]}";
}

// The settings and wallet folder of one test.
class OutboxFixture {
 protected:
  void setUp() {
    saved_ = Base::settings();
    savedJournal_ = Utils::WalletJournalPath();
    Base::Settings s = saved_;
    s.walletUrl = walletUrl();
    s.walletSecret = kSecret;
    Base::SetSettings(s);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id too: another build tree may run the same test at once.
    std::string name =
        std::string("outbox_") + info->test_suite_name() + "_" + info->name() + "_" + std::to_string(::getpid());
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = fs::path(::testing::TempDir()) / name;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Utils::SetWalletJournalPath((dir_ / "wallet_journal.log").string());
  }

  void tearDown() {
    Utils::WalletFlush();
    EXPECT_EQ(everyFile().find(kSecret), std::string::npos) << "the signing secret was written to a file";
    Utils::SetWalletJournalPath(savedJournal_);
    Base::SetSettings(saved_);
    fs::remove_all(dir_);
  }

  std::string walletUrl() const { return backend_.baseUrl() + kWalletPath; }
  fs::path outboxPath() const { return dir_ / "wallet_outbox.log"; }
  fs::path journalPath() const { return dir_ / "wallet_journal.log"; }
  fs::path unknownPath() const { return dir_ / "wallet_unknown.log"; }

  // (id, state) of every outbox record of a call, in file order.
  std::vector<std::pair<uint64_t, std::string>> states() const {
    std::vector<std::pair<uint64_t, std::string>> out;
    for (const json& r : readRecords(outboxPath()))
      if (r.contains("id")) out.emplace_back(r.at("id").get<uint64_t>(), r.at("state").get<std::string>());
    return out;
  }

  std::vector<json> recordsOf(uint64_t id) const {
    std::vector<json> out;
    for (const json& r : readRecords(outboxPath()))
      if (r.value("id", uint64_t{0}) == id) out.push_back(r);
    return out;
  }

  std::string everyFile() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir_, ec))
      if (e.is_regular_file()) all += readText(e.path());
    return all;
  }

  FakeBackend backend_{kSecret};
  fs::path dir_;

 private:
  Base::Settings saved_;
  std::string savedJournal_;
};

class OutboxTest : public ::testing::Test, protected OutboxFixture {
 protected:
  void SetUp() override { setUp(); }
  void TearDown() override { tearDown(); }
};

// ---- one call, each outcome ---------------------------------------------------

struct OutcomeCase {
  const char* name;
  enum { Answers, Refuses, Silent } backend;
  const char* answer;
  const char* state;          // the last outbox record of the call
  size_t requests;            // reaching the back end
  const char* journalReason;  // nullptr: nothing journalled
  bool listed;                // in the reconciliation list
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class OutcomeTest : public ::testing::TestWithParam<OutcomeCase>, protected OutboxFixture {
 protected:
  void SetUp() override { setUp(); }
  void TearDown() override { tearDown(); }
};

TEST_P(OutcomeTest, RecordsTheOutcomeAndFilesTheCallWhereItBelongs) {
  const OutcomeCase& c = GetParam();
  std::string url = walletUrl();
  if (c.backend == OutcomeCase::Answers) backend_.setAnswer(c.answer);
  if (c.backend == OutcomeCase::Silent) backend_.setDropAnswers(true);
  if (c.backend == OutcomeCase::Refuses) {
    FakeBackend gone;
    url = gone.baseUrl() + kWalletPath;  // closed again when `gone` ends
    Base::Settings s = Base::settings();
    s.walletUrl = url;
    Base::SetSettings(s);
  }
  const json meta = {{"escrow", {{"room", 7}, {"seat", 2}}}, {"note", "fee"}};

  LogCapture log;
  Utils::Rcfcz("12345", 300, 2, meta);
  Utils::WalletFlush();

  EXPECT_EQ(backend_.requests().size(), c.requests);
  const auto recorded = states();
  ASSERT_EQ(recorded.size(), 3u);
  const uint64_t id = recorded[0].first;
  EXPECT_GT(id, 0u);
  EXPECT_EQ(recorded, (std::vector<std::pair<uint64_t, std::string>>{{id, "queued"}, {id, "sending"}, {id, c.state}}));

  const auto records = recordsOf(id);
  for (const json& r : records) {
    EXPECT_EQ(r.at("v"), 1);
    EXPECT_TRUE(r.at("time").is_string());
  }
  EXPECT_EQ(records[0].at("url"), url);
  EXPECT_EQ(records[0].at("body"), json::parse(body(300, 2, 12345)));
  EXPECT_EQ(records[0].at("meta"), meta);
  EXPECT_EQ(records[2].contains("reason"), std::string(c.state) != "done");

  const auto journal = readLines(journalPath());
  if (c.journalReason) {
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].size(), 4u) << journal[0].dump();  // time, url, body, reason: as before
    EXPECT_EQ(journal[0].at("url"), url);
    EXPECT_EQ(journal[0].at("body"), json::parse(body(300, 2, 12345)));
    const std::string reason = journal[0].at("reason");
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(reason.rfind(c.journalReason, 0), 0u) << reason;
    EXPECT_EQ(records[2].at("reason"), reason);
  } else {
    EXPECT_TRUE(journal.empty());
  }

  const auto unknown = readLines(unknownPath());
  EXPECT_EQ(unknown.size(), c.listed ? 1u : 0u);
  EXPECT_EQ(count(log.Text(), "outcome unknown"), c.listed ? 1u : 0u) << "one warning per unknown call";
  if (c.listed) {
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].at("id"), id);
    EXPECT_EQ(unknown[0].at("url"), url);
    EXPECT_EQ(unknown[0].at("body"), json::parse(body(300, 2, 12345)));
    EXPECT_FALSE(unknown[0].at("reason").get<std::string>().empty());
    EXPECT_TRUE(unknown[0].at("time").is_string());
    EXPECT_EQ(records[2].at("listed"), true);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, OutcomeTest,
    ::testing::Values(OutcomeCase{"Answered200", OutcomeCase::Answers, FakeBackend::kDefaultAnswer, "done", 1, nullptr,
                                  false},
                      OutcomeCase{"AnsweredCode500", OutcomeCase::Answers, R"({"code":500,"msg":"no","data":[]})",
                                  "failed", 1, "code 500", false},
                      // Nothing was sent, so nothing can have been applied.
                      OutcomeCase{"ConnectionRefused", OutcomeCase::Refuses, "", "failed", 0, "", false},
                      // Sent, never answered: the platform may have applied it. Takes the 2 s client timeout.
                      OutcomeCase{"NoAnswer", OutcomeCase::Silent, "", "unknown", 1, nullptr, true}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

// ---- writing -----------------------------------------------------------------------

TEST_F(OutboxTest, CallsWaitingBehindAnotherAreWrittenWithItsSendingRecord) {
  backend_.setDelay(std::chrono::milliseconds(300));
  Utils::Rcfcz("1", 10, 2);
  ASSERT_TRUE(backend_.waitForRequests(1, std::chrono::seconds(10)));
  // The worker is waiting for the first answer; these three wait in memory.
  Utils::Rcfcz("2", 20, 2);
  Utils::Rcfcz("3", 30, 2);
  Utils::PostWallet({{40, 1, 4}, {50, 1, 5}}, json{{"escrow", "pot"}});
  Utils::WalletFlush();

  const auto recorded = states();
  ASSERT_FALSE(recorded.empty());
  const uint64_t a = recorded[0].first;
  using S = std::vector<std::pair<uint64_t, std::string>>;
  EXPECT_EQ(recorded, (S{{a, "queued"},
                         {a, "sending"},
                         {a, "done"},
                         {a + 1, "queued"},
                         {a + 2, "queued"},
                         {a + 3, "queued"},
                         {a + 1, "sending"},
                         {a + 1, "done"},
                         {a + 2, "sending"},
                         {a + 2, "done"},
                         {a + 3, "sending"},
                         {a + 3, "done"}}));
  const auto reqs = backend_.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].body, R"({"gameType":1,"userWallets":[{"goldCoins":40,"type":1,"userId":4},)"
                          R"({"goldCoins":50,"type":1,"userId":5}]})");
  EXPECT_EQ(recordsOf(a + 3)[0].at("meta"), (json{{"escrow", "pot"}}));
  EXPECT_FALSE(recordsOf(a)[0].contains("meta")) << "no meta given, none written";
}

TEST_F(OutboxTest, SynchronousAndAfterShutdownCallsAreRecordedToo) {
  EXPECT_EQ(Utils::PostData(body(5, 1, 6)), 200);
  Utils::WalletShutdown();
  Utils::Rcfcz("7", 70, 1);  // starts the worker again
  Utils::WalletFlush();

  ASSERT_EQ(backend_.requests().size(), 2u);
  const auto recorded = states();
  ASSERT_EQ(recorded.size(), 6u);
  const uint64_t a = recorded[0].first;
  EXPECT_EQ(recorded,
            (std::vector<std::pair<uint64_t, std::string>>{
                {a, "queued"}, {a, "sending"}, {a, "done"}, {a + 1, "queued"}, {a + 1, "sending"}, {a + 1, "done"}}));
  EXPECT_EQ(recordsOf(a + 1)[0].at("body"), json::parse(body(70, 1, 7)));
}

// Nothing is sent that is not on disk. With the outbox folder unusable a
// charge fails at once and is never sent; a refund waits in memory, keeps the
// server from being ready, and goes out once (with its records) as soon as
// the folder can be written again.
TEST_F(OutboxTest, AnOutboxThatCannotBeWrittenSendsNothingAndLosesNothing) {
  // Journal, outbox and list all sit below a regular file: no file can be opened.
  std::ofstream(dir_ / "plain") << "x";
  Utils::SetWalletJournalPath((dir_ / "plain" / "wallet_journal.log").string());

  LogCapture log;
  Utils::Rcfcz("12345", 300, 1);
  std::promise<Utils::WalletOutcome> charged;
  Utils::Rcfcz("6", 100, 2, nullptr, [&](Utils::WalletOutcome o) { charged.set_value(o); });
  Utils::WalletFlush();

  EXPECT_EQ(charged.get_future().get(), Utils::WalletOutcome::Failed);
  EXPECT_TRUE(backend_.requests().empty()) << "a call without its record went out";
  EXPECT_EQ(Utils::WalletUnwritten(), 1);
  const std::string text = log.Text();
  EXPECT_NE(text.find("is held back until it can be written"), std::string::npos) << text;
  EXPECT_NE(text.find("is not sent and fails"), std::string::npos) << text;

  fs::remove(dir_ / "plain");
  fs::create_directories(dir_ / "plain");
  ASSERT_TRUE(backend_.waitForRequests(1, std::chrono::seconds(30)));
  Utils::WalletFlush();
  for (int i = 0; i < 300 && Utils::WalletUnwritten() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Utils::WalletUnwritten(), 0);
  const auto reqs = backend_.requests();
  ASSERT_EQ(reqs.size(), 1u) << "only the refund, once";
  EXPECT_EQ(reqs[0].body, body(300, 1, 12345));
  std::vector<std::string> states;
  for (const json& r : readRecords(dir_ / "plain" / "wallet_outbox.log")) states.push_back(r.at("state"));
  EXPECT_EQ(states, (std::vector<std::string>{"queued", "sending", "done"}));
}

// Written before this process recovered (or without recovering): ids go on
// after the file's, and a torn tail does not swallow the next record.
TEST_F(OutboxTest, WritingAfterATornTailKeepsEveryNewRecordWhole) {
  std::ofstream(outboxPath(), std::ios::binary)
      << R"({"v":1,"lastId":2000000000041,"time":"t"})"
      << "\n"
      << R"({"v":1,"id":2000000000042,"state":"queued","time":"t","url":"http://x/","bo)";

  Utils::Rcfcz("9", 90, 1);
  Utils::WalletFlush();

  EXPECT_EQ(readRecords(outboxPath()).size(), 4u) << "the torn line stays the only broken one:\n"
                                                  << readText(outboxPath());
  const auto recorded = states();
  ASSERT_EQ(recorded.size(), 3u);
  const uint64_t id = recorded[0].first;
  EXPECT_GT(id, 2000000000041u);
  EXPECT_EQ(recorded, (std::vector<std::pair<uint64_t, std::string>>{{id, "queued"}, {id, "sending"}, {id, "done"}}));
  EXPECT_EQ(recordsOf(id)[0].at("body"), json::parse(body(90, 1, 9)));
  EXPECT_EQ(Utils::WalletRecover(), "");
  Utils::WalletFlush();
  EXPECT_EQ(backend_.requests().size(), 1u) << "the torn call was never sent and is not sent now";
}

// ---- recovery -----------------------------------------------------------------------

// Far above the ids handed out by the tests that do not recover.
constexpr uint64_t kBase = 1000000000000;

std::string queued(uint64_t n, const std::string& url, int64_t user, const std::string& extra = "") {
  return R"({"v":1,"id":)" + std::to_string(kBase + n) +
         R"(,"state":"queued","time":"2026-01-01T00:00:00.000+08:00","url":")" + url + R"(","body":)" +
         body(100, 1, user) + extra + "}\n";
}

// Its time stamp ends in second n.
std::string state(uint64_t n, const std::string& st, const std::string& extra = "") {
  return R"({"v":1,"id":)" + std::to_string(kBase + n) + R"(,"state":")" + st + R"(","time":"2026-01-01T00:00:0)" +
         std::to_string(n) + R"(.000+08:00")" + extra + "}\n";
}

struct TailCase {
  const char* name;
  const char* tail;  // the last line, as a crash left it
};

void PrintTo(const TailCase& c, std::ostream* os) { *os << c.name; }

class RecoveryTest : public ::testing::TestWithParam<TailCase>, protected OutboxFixture {
 protected:
  void SetUp() override { setUp(); }
  void TearDown() override { tearDown(); }
};

TEST_P(RecoveryTest, SendsTheNeverSentListsTheUnresolvedOnceAndIgnoresATornTail) {
  const std::string url = walletUrl();
  std::string tail = GetParam().tail;  // @URL@: where a misread call would be sent
  if (auto at = tail.find("@URL@"); at != std::string::npos) tail.replace(at, 5, url);
  std::ofstream(outboxPath(), std::ios::binary)
      << R"({"v":1,"lastId":)" << kBase + 2 << R"(,"time":"2026-01-01T00:00:00.000+08:00"})"
      << "\n"
      << queued(3, url, 13, R"(,"meta":{"escrow":{"room":9}})")          // never attempted: sent again
      << queued(4, url, 14) << state(4, "sending")                       // cut off while sending: listed
      << queued(5, url, 15) << state(5, "sending")                       // unknown, already listed
      << state(5, "unknown", R"(,"reason":"timeout","listed":true)")     //
      << queued(6, url, 16) << state(6, "sending")                       // unknown, listing failed: listed
      << state(6, "unknown", R"(,"reason":"timed out","listed":false)")  //
      << queued(7, url, 17) << state(7, "sending") << state(7, "done")   // settled
      << queued(8, url, 18) << state(8, "sending")                       // settled
      << state(8, "failed", R"(,"reason":"code 500")")                   //
      << tail;

  LogCapture log;
  ASSERT_EQ(Utils::WalletRecover(), "");
  Utils::WalletFlush();

  auto reqs = backend_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, body(100, 1, 13));
  EXPECT_TRUE(backend_.signatureOk(reqs[0]));
  EXPECT_TRUE(readLines(journalPath()).empty());

  auto listed = readLines(unknownPath());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].at("id"), kBase + 4);
  EXPECT_EQ(listed[0].at("body"), json::parse(body(100, 1, 14)));
  EXPECT_EQ(listed[0].at("url"), url);
  EXPECT_EQ(listed[0].at("time"), "2026-01-01T00:00:04.000+08:00") << "when it went out";
  EXPECT_EQ(listed[1].at("id"), kBase + 6);
  EXPECT_EQ(listed[1].at("reason"), "timed out");
  const std::string text = log.Text();
  EXPECT_NE(text.find("2 call(s) with unknown outcome"), std::string::npos) << text;
  EXPECT_NE(text.find("ignored"), std::string::npos) << "the torn line is reported: " << text;

  // The compacted file held the never-sent call only; its new records follow it.
  using S = std::vector<std::pair<uint64_t, std::string>>;
  auto lines = readLines(outboxPath());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].at("lastId"), kBase + 8);
  EXPECT_EQ(lines[1].at("meta"), (json{{"escrow", {{"room", 9}}}}));
  EXPECT_EQ(states(), (S{{kBase + 3, "queued"}, {kBase + 3, "sending"}, {kBase + 3, "done"}}));

  // The next start finds nothing to send and nothing new to list.
  ASSERT_EQ(Utils::WalletRecover(), "");
  Utils::WalletFlush();
  EXPECT_EQ(backend_.requests().size(), 1u);
  EXPECT_EQ(readLines(unknownPath()).size(), 2u);
  EXPECT_TRUE(states().empty());

  // Ids go on after the highest one the file has known.
  Utils::Rcfcz("19", 100, 1);
  Utils::WalletFlush();
  const auto after = states();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_GT(after[0].first, kBase + 8);
  EXPECT_EQ(after, (S{{after[0].first, "queued"}, {after[0].first, "sending"}, {after[0].first, "done"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Tails, RecoveryTest,
    ::testing::Values(TailCase{"WholeRecordWithoutNewline",
                               R"({"v":1,"id":1000000000009,"state":"queued","time":"t","url":"@URL@","body":{}})"},
                      TailCase{"CutRecord", R"({"v":1,"id":9,"state":"queued","ti)"},
                      TailCase{"CutRecordThenNewline", "{\"v\":1,\"id\":9,\"sta\n"}),
    [](const ::testing::TestParamInfo<TailCase>& info) { return std::string(info.param.name); });

// A wallet address with a password: the calls go out with it, the files
// never hold it. An outbox written by an older server, with the password in
// its records, is still read and sent as recorded, and rewritten without it.
TEST_F(OutboxTest, NoPasswordOfTheWalletUrlIsWritten) {
  const std::string password = "pa55-word";
  const std::string withPassword = "http://wu:" + password + "@" + walletUrl().substr(7);
  const std::string shown = "http://wu:***@" + walletUrl().substr(7);
  ASSERT_EQ(Utils::UrlWithoutPassword(withPassword), shown);
  Base::Settings s = Base::settings();
  s.walletUrl = withPassword;
  Base::SetSettings(s);
  std::ofstream(outboxPath(), std::ios::binary)
      << queued(3, withPassword, 13)                 // an older server's record: the password inside
      << queued(4, shown, 14)                        // this server's record
      << queued(5, withPassword, 15) << state(5, "sending");  // cut off: listed for the operator

  ASSERT_EQ(Utils::WalletRecover(), "");
  Utils::WalletFlush();
  EXPECT_EQ(readText(outboxPath()).find(password), std::string::npos) << "the recovery rewrote the old record";
  backend_.setAnswer(R"({"code":500,"msg":"no","data":[]})");  // a failed call: journalled
  Utils::Rcfcz("16", 10, 2);
  Utils::WalletFlush();

  const auto reqs = backend_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) EXPECT_EQ(r.header("Authorization"), "Basic d3U6cGE1NS13b3Jk") << r.body;
  EXPECT_EQ(reqs[0].body, body(100, 1, 13));
  EXPECT_EQ(reqs[1].body, body(100, 1, 14));
  ASSERT_EQ(readLines(unknownPath()).size(), 1u);
  EXPECT_EQ(readLines(unknownPath())[0].at("url"), shown);
  ASSERT_EQ(readLines(journalPath()).size(), 1u);
  EXPECT_EQ(readLines(journalPath())[0].at("url"), shown);
  EXPECT_EQ(recordsOf(states().back().first)[0].at("url"), shown);
  EXPECT_EQ(everyFile().find(password), std::string::npos) << everyFile();
}

TEST(WalletAddresses, ThePasswordIsWithheldAndGivenBack) {
  struct Case {
    std::string url, shown;
  };
  const Case cases[] = {
      {"http://u:p@h:1/a", "http://u:***@h:1/a"},
      {"https://user:p%40ss:w@host/x?y=1@z", "https://user:***@host/x?y=1@z"},
      {"http://u:p@h", "http://u:***@h"},
      {"http://u@h/a", "http://u@h/a"},     // no password
      {"http://h/a?b=c:d@e", "http://h/a?b=c:d@e"},  // '@' after the host is no user part
      {"http://h:8080/a", "http://h:8080/a"},
      {"h:1/a", "h:1/a"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utils::UrlWithoutPassword(c.url), c.shown) << c.url;
    EXPECT_EQ(Utils::UrlToSend(c.shown, c.url), c.url) << c.url;
    EXPECT_EQ(Utils::UrlToSend(c.url, c.url), c.url) << c.url;
  }
  // A record for another address is sent where it says.
  EXPECT_EQ(Utils::UrlToSend("http://u:***@old/a", "http://u:p@new/a"), "http://u:***@old/a");
  EXPECT_EQ(Utils::UrlToSend("http://u:old@h/a", "http://u:new@h/a"), "http://u:old@h/a");
}

TEST(WalletAddresses, HeadersThatCarryCredentialsAreNotShown) {
  Utils::HttpResult r;
  r.headers = {{"Content-Type", "application/json"}, {"Set-Cookie", "SESSION=abc; HttpOnly"},
               {"set-cookie", "b=2"},                {"Authorization", "Bearer t"},
               {"WWW-Authenticate", "Basic realm=x"}, {"X-Trace", "7"}};
  EXPECT_EQ(Utils::showHeaders(r),
            "map[Authorization:[(withheld)] Content-Type:[application/json] Set-Cookie:[(withheld)] "
            "WWW-Authenticate:[(withheld)] X-Trace:[7] set-cookie:[(withheld)]]");
}

TEST_F(OutboxTest, AnOutboxThatCannotBeReadStopsRecovery) {
  fs::create_directories(outboxPath());  // a folder where the file should be
  const std::string err = Utils::WalletRecover();
  EXPECT_NE(err.find(outboxPath().string()), std::string::npos) << err;
  Utils::WalletFlush();
  EXPECT_TRUE(backend_.requests().empty());
  EXPECT_FALSE(fs::exists(unknownPath()));
}

TEST_F(OutboxTest, NoOutboxIsNothingToRecover) {
  EXPECT_EQ(Utils::WalletRecover(), "");
  Utils::WalletFlush();
  EXPECT_TRUE(backend_.requests().empty());
  EXPECT_FALSE(fs::exists(unknownPath()));
}

// ---- compaction while running ------------------------------------------------------

// Calls made through an outbox of the test's own, without the network: what
// the wallet worker does around each request.
class OutboxCalls {
 public:
  explicit OutboxCalls(fs::path path) : path_(std::move(path)) {}

  Utils::WalletOutbox box;

  std::shared_ptr<Utils::WalletCall> queue(int64_t user, json meta = nullptr) {
    return box.Add("http://wallet.invalid/api/inner/operatingWallet", body(100, 2, user), std::move(meta));
  }
  void send(Utils::WalletCall& call) { EXPECT_EQ(box.MarkSending(call, path()), ""); }
  void answer(Utils::WalletCall& call, Utils::WalletOutcome outcome, bool listed = true) {
    EXPECT_EQ(box.MarkOutcome(call, outcome, outcome == Utils::WalletOutcome::Done ? "" : "why", listed, false, path()),
              "");
    EXPECT_EQ(box.CompactIfDue(path()), "");
  }
  // One call from queue to answer.
  uint64_t run(int64_t user, Utils::WalletOutcome outcome = Utils::WalletOutcome::Done) {
    auto call = queue(user);
    send(*call);
    answer(*call, outcome);
    return call->id;
  }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

// Restores the process's compaction bound.
class CompactionBound {
 public:
  explicit CompactionBound(size_t calls) : saved_(Utils::OutboxCompactionBound()) {
    Utils::SetOutboxCompactionBound(calls);
  }
  ~CompactionBound() { Utils::SetOutboxCompactionBound(saved_); }

 private:
  size_t saved_;
};

// What a later start finds in the file at `path`.
struct Found {
  std::vector<uint64_t> toSend;
  size_t listed = 0;
  size_t ignored = 0;
  std::string error;
};

Found recoverCopy(const fs::path& path, const std::string& content) {
  const fs::path dir = path.parent_path() / "restart";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "wallet_outbox.log", std::ios::binary) << content;
  Utils::WalletOutbox fresh;
  Utils::WalletRecovery r = fresh.Recover((dir / "wallet_outbox.log").string(), (dir / "wallet_unknown.log").string());
  Found f;
  for (const auto& c : r.toSend) f.toSend.push_back(c.id);
  f.listed = r.listed;
  f.ignored = r.ignoredLines;
  f.error = r.error;
  return f;
}

TEST_F(OutboxTest, ManyCallsLeaveASmallFileThatRecoveryFindsNothingIn) {
  CompactionBound bound(50);
  OutboxCalls calls(outboxPath());
  std::vector<Utils::WalletOutcome> outcomes = {Utils::WalletOutcome::Done, Utils::WalletOutcome::Failed,
                                                Utils::WalletOutcome::Unknown};
  size_t largest = 0;
  for (int i = 0; i < 1200; ++i) {
    calls.run(i, outcomes[static_cast<size_t>(i) % outcomes.size()]);
    largest = std::max<size_t>(largest, fs::file_size(outboxPath()));
  }
  // At most the bound's calls (three records each) and the header line.
  EXPECT_LE(readRecords(outboxPath()).size(), 3u * 50 + 1);
  EXPECT_LT(largest, 50u * 600) << "bytes";
  EXPECT_EQ(calls.box.OpenCalls(), 0u);
  const Found f = recoverCopy(outboxPath(), readText(outboxPath()));
  EXPECT_EQ(f.error, "");
  EXPECT_TRUE(f.toSend.empty());
  EXPECT_EQ(f.listed, 0u);
  EXPECT_EQ(f.ignored, 0u);
}

// Through the wallet worker: the compaction runs between two calls.
TEST_F(OutboxTest, TheWalletWorkerCompactsBetweenCalls) {
  CompactionBound bound(5);
  for (int i = 0; i < 40; ++i) Utils::Rcfcz(std::to_string(100 + i), 10, 2);
  Utils::WalletFlush();
  EXPECT_EQ(backend_.requests().size(), 40u);
  const auto lines = readLines(outboxPath());
  ASSERT_FALSE(lines.empty());
  EXPECT_LE(lines.size(), 3u * 5 + 1) << readText(outboxPath());
  EXPECT_TRUE(lines[0].contains("lastId")) << "a compacted file starts with its header";
  EXPECT_EQ(Utils::WalletRecover(), "");
  Utils::WalletFlush();
  EXPECT_EQ(backend_.requests().size(), 40u) << "nothing is sent twice";
}

// The calls whose records a compaction keeps, in every state a call can be
// left in while others finish around it.
struct OpenCallsWorld {
  explicit OpenCallsWorld(const fs::path& path) : calls(path) {
    auto first = calls.queue(1);
    queuedA = calls.queue(2, json{{"escrow", "hold"}, {"room", 7}});
    queuedB = calls.queue(3);
    calls.send(*first);  // writes the three queued records
    calls.answer(*first, Utils::WalletOutcome::Done);
    finished.push_back(first->id);
    finished.push_back(calls.run(4, Utils::WalletOutcome::Failed));
    finished.push_back(calls.run(5, Utils::WalletOutcome::Unknown));  // listed
    sending = calls.queue(6);
    calls.send(*sending);  // in flight from another thread
    unlisted = calls.queue(7);
    calls.send(*unlisted);
    calls.answer(*unlisted, Utils::WalletOutcome::Unknown, false);
    for (int i = 0; i < 20; ++i) finished.push_back(calls.run(100 + i));
  }

  OutboxCalls calls;
  std::shared_ptr<Utils::WalletCall> queuedA, queuedB, sending, unlisted;
  std::vector<uint64_t> finished;
};

TEST_F(OutboxTest, CompactionKeepsEveryOpenCallAsRecoveryMustFindIt) {
  CompactionBound never(0);
  OpenCallsWorld w(outboxPath());
  EXPECT_EQ(w.calls.box.OpenCalls(), 4u);
  ASSERT_EQ(w.calls.box.Compact(w.calls.path()), "");

  const auto lines = readLines(outboxPath());
  ASSERT_EQ(lines.size(), 1u + 2 + 2 + 3);
  EXPECT_EQ(lines[0].at("lastId"), w.finished.back());
  using S = std::vector<std::pair<uint64_t, std::string>>;
  EXPECT_EQ(states(), (S{{w.queuedA->id, "queued"},
                         {w.queuedB->id, "queued"},
                         {w.sending->id, "queued"},
                         {w.sending->id, "sending"},
                         {w.unlisted->id, "queued"},
                         {w.unlisted->id, "sending"},
                         {w.unlisted->id, "unknown"}}));
  EXPECT_EQ(recordsOf(w.queuedA->id)[0].at("meta"), (json{{"escrow", "hold"}, {"room", 7}}));

  Found f = recoverCopy(outboxPath(), readText(outboxPath()));
  EXPECT_EQ(f.error, "");
  EXPECT_EQ(f.toSend, (std::vector<uint64_t>{w.queuedA->id, w.queuedB->id}));
  EXPECT_EQ(f.listed, 2u) << "the call cut off while sending and the unknown one not yet listed";
  EXPECT_EQ(f.ignored, 0u);

  // Records go on into the new file.
  w.calls.answer(*w.sending, Utils::WalletOutcome::Done);
  w.calls.send(*w.queuedA);
  w.calls.answer(*w.queuedA, Utils::WalletOutcome::Done);
  f = recoverCopy(outboxPath(), readText(outboxPath()));
  EXPECT_EQ(f.toSend, (std::vector<uint64_t>{w.queuedB->id}));
  EXPECT_EQ(f.listed, 1u);
  ASSERT_EQ(w.calls.box.Compact(w.calls.path()), "");
  EXPECT_EQ(readLines(outboxPath()).size(), 1u + 1 + 3);
}

// A crash (power loss) at any step of a compaction: what the disk may then
// hold is recovered to the same calls, each once.
struct CrashCase {
  const char* name;
  std::optional<Utils::OutboxFileOp> stopBefore;  // none: the compaction completes
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class CompactionCrashTest : public ::testing::TestWithParam<CrashCase>, protected OutboxFixture {
 protected:
  void SetUp() override { setUp(); }
  void TearDown() override { tearDown(); }
};

TEST_P(CompactionCrashTest, LosesNothingAndDuplicatesNothing) {
  CompactionBound never(0);
  OpenCallsWorld w(outboxPath());
  const std::string before = readText(outboxPath());
  const std::vector<uint64_t> toSend = {w.queuedA->id, w.queuedB->id};
  ASSERT_EQ(recoverCopy(outboxPath(), before).toSend, toSend);

  std::vector<Utils::OutboxFileOp> made;
  const auto stop = GetParam().stopBefore;
  w.calls.box.SetFileProbe([&](Utils::OutboxFileOp op) {
    if (stop && op == *stop) return false;
    made.push_back(op);
    return true;
  });
  const std::string err = w.calls.box.Compact(w.calls.path());
  EXPECT_EQ(err.empty(), !stop) << err;
  const std::string after = readText(outboxPath());
  auto madeOp = [&](Utils::OutboxFileOp op) { return std::find(made.begin(), made.end(), op) != made.end(); };

  // What survives a power loss now: data written since its last sync may be
  // gone (at worst all of it), and a rename is certain only once its folder
  // has been synced.
  std::vector<std::pair<std::string, std::string>> disks;
  if (!madeOp(Utils::OutboxFileOp::Rename)) {
    EXPECT_EQ(after, before) << "the old file stays whole until the rename";
    disks.emplace_back("old file", after);
  } else {
    const bool synced =
        madeOp(Utils::OutboxFileOp::SyncTemp) && std::find(made.begin(), made.end(), Utils::OutboxFileOp::SyncTemp) <
                                                     std::find(made.begin(), made.end(), Utils::OutboxFileOp::Rename);
    disks.emplace_back("new file", synced ? after : std::string());
    if (!madeOp(Utils::OutboxFileOp::SyncFolder)) disks.emplace_back("rename lost", before);
  }
  for (const auto& [what, content] : disks) {
    SCOPED_TRACE(what);
    const Found f = recoverCopy(outboxPath(), content);
    EXPECT_EQ(f.error, "");
    EXPECT_EQ(f.toSend, toSend);
    EXPECT_EQ(f.listed, 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, CompactionCrashTest,
                         ::testing::Values(CrashCase{"BeforeWritingTheNewFile", Utils::OutboxFileOp::WriteTemp},
                                           CrashCase{"BeforeSyncingTheNewFile", Utils::OutboxFileOp::SyncTemp},
                                           CrashCase{"BeforeTheRename", Utils::OutboxFileOp::Rename},
                                           CrashCase{"BeforeSyncingTheFolder", Utils::OutboxFileOp::SyncFolder},
                                           CrashCase{"AfterTheLastStep", std::nullopt}),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

// ---- one process per folder ------------------------------------------------------------

TEST_F(OutboxTest, TheWalletFilesAreLockedForOneHolderAtATime) {
  const std::string holderPid = std::to_string(::getpid());
  auto first = std::make_unique<Utils::WalletFilesLock>();
  ASSERT_EQ(first->Take(dir_.string()), "");
  EXPECT_TRUE(first->Held());
  EXPECT_EQ(readText(dir_ / Utils::WalletFilesLock::kFileName), holderPid + "\n");
  EXPECT_EQ(first->Take(dir_.string()), "") << "held already";

  Utils::WalletFilesLock second;  // a lock of its own, as another process would take
  const std::string err = second.Take(dir_.string());
  EXPECT_FALSE(second.Held());
  EXPECT_NE(err.find("wallet files in " + fs::canonical(dir_).string() + " are in use by process " + holderPid),
            std::string::npos)
      << err;
  EXPECT_EQ(readText(dir_ / Utils::WalletFilesLock::kFileName), holderPid + "\n") << "the holder's pid stays";

  first.reset();  // the holder ends
  EXPECT_EQ(second.Take(dir_.string()), "");
  EXPECT_TRUE(second.Held());
}

TEST_F(OutboxTest, AFolderThatCannotHoldTheLockFileIsNamed) {
  std::ofstream(dir_ / "plain") << "x";
  Utils::WalletFilesLock lock;
  const std::string err = lock.Take((dir_ / "plain").string());
  EXPECT_FALSE(lock.Held());
  EXPECT_NE(err.find((fs::canonical(dir_) / "plain").string() + " cannot be locked"), std::string::npos) << err;
}

}  // namespace

namespace {

// Fees still held by a running game outlive every compaction: after a crash,
// recovery must still find their charges to give them back. A fee released
// (or paid out) lets its charge go.
TEST_F(OutboxTest, ACompactionKeepsTheChargesOfFeesStillHeld) {
  CompactionBound bound(5);
  OutboxCalls calls(outboxPath());
  auto meta = [](const char* kind, const char* uid) {
    return json{{"escrow", kind}, {"run", "r"}, {"room", 7}, {"gen", 1}, {"users", {{{"uid", uid}, {"fee", 100}}}}};
  };
  for (const char* uid : {"1", "2"}) {
    auto charge = calls.queue(std::stoll(uid), meta("hold", uid));
    calls.send(*charge);
    calls.answer(*charge, Utils::WalletOutcome::Done);
  }
  auto refund = calls.queue(2, meta("release", "2"));
  calls.send(*refund);
  calls.answer(*refund, Utils::WalletOutcome::Done);
  for (int i = 0; i < 40; ++i) calls.run(100 + i);  // several compactions

  std::vector<Utils::FoundCall> found;
  Utils::WalletOutbox fresh;
  const auto r =
      fresh.Recover(outboxPath().string(), unknownPath().string(), [&](const std::vector<Utils::FoundCall>& calls) {
        found = calls;
        return Utils::RecoveryPlan{};
      });
  ASSERT_EQ(r.error, "");
  std::vector<std::string> holds;
  for (const auto& f : found)
    if (f.call.meta.is_object() && f.call.meta.value("escrow", "") == "hold")
      holds.push_back(f.call.meta["users"][0]["uid"].get<std::string>() + ":" + f.state);
  EXPECT_EQ(holds, std::vector<std::string>{"1:done"}) << readText(outboxPath());
}

}  // namespace
