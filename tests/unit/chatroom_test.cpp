// Chat-room broadcasts on their own worker: a wallet call never waits behind
// them, a full queue drops the newest (counted, warned about once), and the
// worker stops and starts again on demand. The back end holds the broadcast
// answers where a test needs broadcasts to stay queued.
#include "Utils/ChatRoom.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Base/Settings.h"
#include "FakeBackend.h"
#include "LogCapture.h"
#include "Utils/HttpUtil.h"
#include "Utils/Metrics.h"

namespace {

using testing_support::FakeBackend;
using testing_support::LogCapture;

constexpr char kSecret[] = "chat-secret-0123456789abcdefgh";
constexpr char kBroadcastPath[] = "chatRoomBroadcast";
constexpr char kWalletPath[] = "operatingWallet";
constexpr char kFailLog[] = "发送邀请失败，通知客户端再发起邀请";
// Bounds a wait for something that does not depend on speed; a healthy run
// never comes near it.
constexpr auto kHang = std::chrono::seconds(60);

// Points the process-wide settings, base URL and wallet journal at a fake back end and a directory
// of its own for one test, and puts the saved values back afterwards. The chat queue, its capacity
// and the metrics are shared by the whole process too, so a test that left broadcasts waiting or a
// small capacity behind would change the result of the next one.
class ChatRoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Base::settings();
    Base::Settings s = saved_;
    s.walletUrl = backend_.baseUrl() + "api/inner/operatingWallet";
    s.walletSecret = kSecret;
    s.gameIconUrl = "https://cdn.example/zemo.png";
    Base::SetSettings(s);
    savedBase_ = Utils::BaseURL();
    Utils::SetBaseURL(backend_.baseUrl());
    // The process id in the name keeps test processes that run at the same time out of each
    // other's journal.
    dir_ = std::filesystem::path(::testing::TempDir()) / ("vantor-chat-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    savedJournal_ = Utils::WalletJournalPath();
    Utils::SetWalletJournalPath((dir_ / "wallet_journal.log").string());
    Metrics::Reset();
  }

  void TearDown() override {
    // Held answers go first: the flush waits for the broadcasts, and one whose answer is held
    // cannot finish. Both flushes come before the settings and the journal path are restored, so
    // that no late call uses the restored ones.
    backend_.releaseHeld();
    Utils::ChatFlush();
    Utils::WalletFlush();
    Utils::SetChatQueueCapacity(Utils::kChatQueueDefault);
    Metrics::Reset();
    Utils::SetWalletJournalPath(savedJournal_);
    Utils::SetBaseURL(savedBase_);
    Base::SetSettings(saved_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The game rooms named by the broadcasts the back end received, in order.
  std::vector<int64_t> broadcastRooms() const {
    std::vector<int64_t> out;
    // Requests to other paths, such as the wallet's, are skipped. The tests number their
    // broadcasts through the game room id, so the result shows both what arrived and in which
    // order.
    for (const auto& r : backend_.requests())
      if (r.path.find(kBroadcastPath) != std::string::npos)
        out.push_back(nlohmann::json::parse(r.body).at("gameChatRoomId").get<int64_t>());
    return out;
  }

  // Half open: range(0, 4) gives 0, 1, 2, 3, and equal bounds give an empty list.
  static std::vector<int64_t> range(int64_t from, int64_t to) {
    std::vector<int64_t> out;
    for (int64_t i = from; i < to; ++i) out.push_back(i);
    return out;
  }

  // Reads the drop counter from the rendered metrics page, as a scraper would see it. A series
  // missing from the page gives the largest uint64_t, which fails a comparison with 0 as well as
  // one with 5.
  static uint64_t droppedOnPage() {
    const std::string page = Metrics::Render(Metrics::Gauges{});
    const std::string series = "vantor_chat_broadcasts_dropped_total ";
    // The newline in front ties the match to the start of a line, so a comment line that mentions
    // the name is not taken for the sample.
    const auto at = page.find("\n" + series);
    return at == std::string::npos ? ~uint64_t{0} : std::stoull(page.substr(at + 1 + series.size()));
  }

  // Built with the same secret that SetUp writes to the settings.
  FakeBackend backend_{kSecret};
  std::filesystem::path dir_;

 private:
  Base::Settings saved_;
  std::string savedBase_;
  std::string savedJournal_;
};

TEST_F(ChatRoomTest, WalletCallIsAnsweredWhileBroadcastsStillWait) {
  constexpr int kBroadcasts = 200;
  backend_.holdAnswers(kBroadcastPath);
  // The loop index goes out as the game room id and serves as the sequence number.
  for (int i = 0; i < kBroadcasts; ++i) Utils::ChatRoomBroadcastAsync(555, 1, i, kFailLog);
  ASSERT_TRUE(backend_.waitForPath(kBroadcastPath, 1, kHang));  // the first one is in flight, unanswered

  Utils::Rcfcz("12345", 300, 2);
  ASSERT_TRUE(backend_.waitForPath(kWalletPath, 1, kHang)) << "the fee charge waited behind the broadcasts";
  // The request has arrived by now, but its answer may not be recorded yet; the flush waits for
  // the wallet call to end before the statuses are read.
  Utils::WalletFlush();

  // With its first answer held, the worker cannot work through the 200 broadcasts, so a backlog
  // must remain once the wallet call is done.
  EXPECT_GT(Utils::ChatBacklog(), 0) << "the broadcasts were all gone before the wallet call was answered";
  const auto reqs = backend_.requests();
  size_t broadcasts = 0;
  bool walletAnswered = false;
  for (const auto& r : reqs) {
    if (r.path.find(kBroadcastPath) != std::string::npos) ++broadcasts;
    if (r.path.find(kWalletPath) != std::string::npos) walletAnswered = r.answeredStatus == 200;
  }
  EXPECT_TRUE(walletAnswered);
  EXPECT_LT(broadcasts, static_cast<size_t>(kBroadcasts));

  // Nothing is lost for waiting: every broadcast goes out, in order.
  backend_.releaseHeld();
  Utils::ChatFlush();
  EXPECT_EQ(broadcastRooms(), range(0, kBroadcasts));
  EXPECT_EQ(Utils::ChatBacklog(), 0);
}

TEST_F(ChatRoomTest, FullQueueDropsTheNewestCountsThemAndWarnsOnce) {
  Utils::SetChatQueueCapacity(3);
  backend_.holdAnswers(kBroadcastPath);
  Utils::ChatRoomBroadcastAsync(555, 1, 0, kFailLog);
  // The broadcast in flight no longer takes a place, so all three places are free for the loop
  // below.
  ASSERT_TRUE(backend_.waitForPath(kBroadcastPath, 1, kHang));  // taken off the queue

  LogCapture log;
  // Numbers 1, 2 and 3 fill the queue; 4 to 8 find it full, which makes the 5 drops expected
  // below.
  for (int i = 1; i <= 8; ++i) Utils::ChatRoomBroadcastAsync(555, 1, i, kFailLog);
  EXPECT_EQ(Utils::ChatBacklog(), 3);
  EXPECT_EQ(droppedOnPage(), 5u);
  // Log lines may still be on their way to the capture, so they are drained before the text is
  // read.
  Log::Drain();
  const std::string text = log.Text();
  size_t warnings = 0;
  for (size_t at = text.find("chat-room broadcast queue full"); at != std::string::npos;
       at = text.find("chat-room broadcast queue full", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << text;
  EXPECT_NE(text.find("(3 waiting)"), std::string::npos) << text;

  backend_.releaseHeld();
  Utils::ChatFlush();
  // Number 0 was in flight and 1 to 3 were queued, hence four rooms.
  EXPECT_EQ(broadcastRooms(), range(0, 4)) << "the oldest are kept, the newest dropped";
}

TEST_F(ChatRoomTest, BroadcastKeepsItsRequestAndLogsItsFailure) {
  // The failure is in the JSON code of the answer, which the broadcast has to read to notice it.
  backend_.setAnswer(R"({"code":500,"msg":"no","data":[]})");
  LogCapture log;
  Utils::ChatRoomBroadcastAsync(77, 1, 5, kFailLog);
  Utils::ChatFlush();
  Log::Drain();

  const auto reqs = backend_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/inner/chatRoomBroadcast");
  // Compared as text, so the order of the fields is part of the check. 77 and 5 come from the
  // call, the icon from the settings made in SetUp.
  EXPECT_EQ(reqs[0].body, R"({"roomId":77,"broadcastType":1,"gameType":1,"gameChatRoomId":5,)"
                          R"("gameIcon":"https://cdn.example/zemo.png","gameName":"zemo"})");
  const std::string text = log.Text();
  EXPECT_NE(text.find("roomId===== 77"), std::string::npos) << text;
  EXPECT_NE(text.find("gameChatRoomId===== 5"), std::string::npos) << text;
  EXPECT_NE(text.find(kFailLog), std::string::npos) << text;
}

// Stops the worker before it was ever used and twice in a row, then goes through two rounds in
// which a broadcast after a stop has to be sent again.
TEST_F(ChatRoomTest, ShutdownIsSafeWhenIdleAndTheWorkerStartsAgain) {
  Utils::ChatShutdown();
  Utils::ChatShutdown();
  for (int round = 0; round < 2; ++round) {
    Utils::ChatRoomBroadcastAsync(555, 1, round, kFailLog);
    // Without the flush the stop could drop the broadcast while it is still queued.
    Utils::ChatFlush();
    Utils::ChatShutdown();
    Utils::ChatShutdown();
  }
  EXPECT_EQ(broadcastRooms(), range(0, 2));
}

TEST_F(ChatRoomTest, ShutdownFinishesTheBroadcastInFlightAndDropsTheQueued) {
  backend_.holdAnswers(kBroadcastPath);
  for (int i = 0; i < 5; ++i) Utils::ChatRoomBroadcastAsync(555, 1, i, kFailLog);
  // One of the five is now in flight, which leaves exactly four in the queue for the stop to drop.
  ASSERT_TRUE(backend_.waitForPath(kBroadcastPath, 1, kHang));

  LogCapture log;
  // The stop waits for the broadcast in flight, whose answer is held, so it runs on another
  // thread; called here, it would never return to reach the release below.
  auto stopped = std::async(std::launch::async, [] { Utils::ChatShutdown(); });
  // The queue is emptied before the thread is joined.
  for (int i = 0; i < 6000 && Utils::ChatBacklog() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Checked before the release: otherwise the worker could go on and send a queued broadcast that
  // the stop should have dropped.
  ASSERT_EQ(Utils::ChatBacklog(), 0);
  backend_.releaseHeld();
  stopped.get();
  Log::Drain();
  EXPECT_EQ(broadcastRooms(), range(0, 1));
  EXPECT_NE(log.Text().find("4 still queued at the stop are not sent"), std::string::npos) << log.Text();
  EXPECT_EQ(droppedOnPage(), 0u) << "a stop is not a full queue";

  Utils::ChatRoomBroadcastAsync(555, 1, 9, kFailLog);
  Utils::ChatFlush();
  // Number 9 follows 0 directly: the worker started again, and the four dropped broadcasts did not
  // come back with it.
  EXPECT_EQ(broadcastRooms(), (std::vector<int64_t>{0, 9}));
}

}  // namespace
