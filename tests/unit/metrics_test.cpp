// The metrics page: the text format's details, the counters the game keeps,
// and the room gauge read at scrape time.
#include "Utils/Metrics.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <sstream>

#include "Base/Settings.h"
#include "GmWeb/MetricsPage.h"
#include "Module/Game.h"
#include "PlayFixture.h"
#include "Utils/WalletOutbox.h"

namespace {

namespace http = boost::beast::http;

// The value of the sample line `series` (name and labels as written) on the
// page; nullopt when the page has no such line.
std::optional<std::string> valueOf(const std::string& page, const std::string& series) {
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(series + " ", 0) == 0) return line.substr(series.size() + 1);
  return std::nullopt;
}

std::string render() { return Metrics::Render(Metrics::Gauges{}); }

class MetricsText : public ::testing::Test {
 protected:
  void SetUp() override { Metrics::Reset(); }
  void TearDown() override { Metrics::Reset(); }
};

TEST_F(MetricsText, HistogramBucketsAreCumulativeUpToInfWithSumAndCount) {
  const std::vector<double> bounds = {0.001, 0.01, 0.1};
  Metrics::Histogram h(bounds);
  using std::chrono::microseconds;
  // On a bound counts in that bound's bucket (le: less or equal).
  for (auto d : {microseconds(500), microseconds(1000), microseconds(5000), microseconds(2000000)}) h.Observe(d);
  Metrics::Exposition e;
  e.Family("t_seconds", "histogram", "A test.");
  e.HistogramSamples("t_seconds", {{"route", "a"}}, h.Read());
  EXPECT_EQ(e.Text(),
            "# HELP t_seconds A test.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{route=\"a\",le=\"0.001\"} 2\n"
            "t_seconds_bucket{route=\"a\",le=\"0.01\"} 3\n"
            "t_seconds_bucket{route=\"a\",le=\"0.1\"} 3\n"
            "t_seconds_bucket{route=\"a\",le=\"+Inf\"} 4\n"
            "t_seconds_sum{route=\"a\"} 2.0065\n"
            "t_seconds_count{route=\"a\"} 4\n");
}

TEST_F(MetricsText, LabelValuesAndHelpAreEscaped) {
  struct Case {
    std::string raw, label, help;
  } cases[] = {
      {"plain", "plain", "plain"},
      {R"(C:\path)", R"(C:\\path)", R"(C:\\path)"},
      {R"(say "hi")", R"(say \"hi\")", R"(say "hi")"},
      {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(Metrics::Exposition::EscapeLabel(c.raw), c.label);
    EXPECT_EQ(Metrics::Exposition::EscapeHelp(c.raw), c.help);
    Metrics::Exposition e;
    e.Family("x_total", "counter", c.raw);
    e.Sample("x_total", {{"a", c.raw}, {"b", "2"}}, uint64_t{7});
    EXPECT_EQ(e.Text(),
              "# HELP x_total " + c.help + "\n# TYPE x_total counter\nx_total{a=\"" + c.label + "\",b=\"2\"} 7\n");
  }
}

std::string frame(uint16_t id, const std::string& body = "") {
  std::string f = {0, 0, 0, static_cast<char>(body.size() + 2), static_cast<char>(id >> 8), static_cast<char>(id)};
  return f + body;
}

TEST_F(MetricsText, FramesAreCountedByIdAndIdsOutsideTheProtocolTogether) {
  // 777 is no message id; 5000 is beyond every id's slot.
  for (const std::string& m :
       {frame(1), frame(1), frame(2, "abc"), frame(1001), frame(777), frame(5000), std::string("\x00\x00\x00", 3)})
    Metrics::FrameHandling handled(m);
  Metrics::FrameOut(64, 6);
  Metrics::FrameOut(64, 6);
  Metrics::FrameOut(50, 20);
  Metrics::FrameOut(9999, 10);
  const std::string page = render();
  struct Case {
    std::string series, value;
  } cases[] = {
      {R"(vantor_frames_in_total{msg_id="1"})", "2"},
      {R"(vantor_frames_in_total{msg_id="2"})", "1"},
      {R"(vantor_frames_in_total{msg_id="1001"})", "1"},
      {R"(vantor_frames_in_total{msg_id="other"})", "2"},
      {"vantor_bytes_in_total", "42"},
      {R"(vantor_frames_out_total{msg_id="64"})", "2"},
      {R"(vantor_frames_out_total{msg_id="50"})", "1"},
      {R"(vantor_frames_out_total{msg_id="other"})", "1"},
      {"vantor_bytes_out_total", "42"},
      {"vantor_frame_handling_seconds_count", "7"},
      {R"(vantor_frame_handling_seconds_bucket{le="+Inf"})", "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(valueOf(page, c.series), c.value) << c.series << "\n" << page;
  EXPECT_EQ(valueOf(page, R"(vantor_frames_in_total{msg_id="777"})"), std::nullopt);
  EXPECT_EQ(valueOf(page, R"(vantor_frames_in_total{msg_id="64"})"), std::nullopt) << "ids never seen have no line";
}

TEST_F(MetricsText, TheGameLockIsHeldWhileTimedAndFreeAfterwards) {
  std::mutex m;
  {
    Metrics::GameLockHold hold(m);
    EXPECT_FALSE(m.try_lock());
  }
  ASSERT_TRUE(m.try_lock());
  m.unlock();
  EXPECT_EQ(valueOf(render(), "vantor_game_lock_hold_seconds_count"), "1");
}

TEST_F(MetricsText, DroppedLogLinesAreShownOnlyWithASource) {
  EXPECT_EQ(render().find("vantor_log_dropped_lines_total"), std::string::npos);
  Metrics::SetDroppedLinesSource([] { return uint64_t{12}; });
  const std::string page = render();
  EXPECT_NE(page.find("# TYPE vantor_log_dropped_lines_total counter\n"), std::string::npos);
  EXPECT_EQ(valueOf(page, "vantor_log_dropped_lines_total"), "12");
}

TEST_F(MetricsText, WalletCallsAreCountedByOutcome) {
  struct Case {
    Utils::WalletOutcome outcome;
    const char* label;
    int calls;
  } cases[] = {{Utils::WalletOutcome::Done, "ok", 3},
               {Utils::WalletOutcome::Failed, "failed", 1},
               {Utils::WalletOutcome::Unknown, "unknown", 2}};
  for (const auto& c : cases)
    for (int i = 0; i < c.calls; ++i) Metrics::WalletCall(c.outcome);
  const std::string page = render();
  for (const auto& c : cases)
    EXPECT_EQ(valueOf(page, std::string("vantor_wallet_calls_total{outcome=\"") + c.label + "\"}"),
              std::to_string(c.calls))
        << c.label;
}

// ---- what the game counts -------------------------------------------------------

class GameMetrics : public play_test::PlayFixture {
 protected:
  void SetUp() override {
    PlayFixture::SetUp();
    Metrics::Reset();
  }
  void TearDown() override {
    Metrics::Reset();
    PlayFixture::TearDown();
  }
};

TEST_F(GameMetrics, EachGameEventCountsOnceUnderItsRoomsMode) {
  locked([&] {
    startGame(2, testing_support::ConstantDice(3));
    room->GameEnd = 0;
    room->Homeowner = 1000;  // keeps its seat, and so its room, after the end
    Module::StartGame(room);
    // A second settlement of the same game pays nothing and is no second end.
    Module::endGame(uidOf(0));
    Module::endGame(uidOf(0));
    auto matched = makeRoom(9, 2);
    Module::DissolveRoom(matched, nullptr);
    Module::DissolveRoom(matched, nullptr);
  });
  const std::string page = render();
  struct Case {
    std::string series, value;
  } cases[] = {
      {R"(vantor_games_started_total{mode="classic"})", "1"},   {R"(vantor_games_started_total{mode="match"})", "0"},
      {R"(vantor_games_finished_total{mode="classic"})", "1"},  {R"(vantor_games_finished_total{mode="match"})", "0"},
      {R"(vantor_games_dissolved_total{mode="classic"})", "0"}, {R"(vantor_games_dissolved_total{mode="match"})", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(valueOf(page, c.series), c.value) << c.series;
  EXPECT_EQ(page.find("mode=\"other\""), std::string::npos);
}

// An idle turn: the countdown runs out (one timeout), the server throws for
// the new trustee and, a game second later, moves its only plane on the
// board (two steps played for it). A player already home is left alone when
// its countdown runs out: no timeout, nothing played.
TEST_F(GameMetrics, ATimedOutTurnCountsOnceAndEachStepPlayedForTheTrustee) {
  // A game second of 10 ms: the next player's turn, which starts with the
  // move, is still far from running out when the move is seen.
  Base::Settings s = Base::settings();
  s.second = std::chrono::milliseconds(10);
  Base::SetSettings(s);
  struct Case {
    uint32_t status;
    const char *timeouts, *autoPlays;
  } cases[] = {{Module::StPlaying, "1", "2"}, {Module::StArrived, "0", "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Metrics::Reset();
    locked([&] {
      Module::ResetWorld();
      startGame(2, testing_support::ConstantDice(3));
      place(players[0], 0, 5);
      Module::broadInfoSz(players[0]);
      players[0]->Status = c.status;
    });
    if (c.status == Module::StPlaying)
      ASSERT_TRUE(runUntil([&] { return !sent<KvMessage::MoveRsp>(1, KvMessage::Move_Rsp).empty(); }));
    else
      waitOnGameClock(15);  // past the eleventh tick
    const std::string page = render();
    EXPECT_EQ(valueOf(page, "vantor_turn_timeouts_total"), c.timeouts);
    EXPECT_EQ(valueOf(page, "vantor_auto_plays_total"), c.autoPlays);
  }
}

TEST_F(GameMetrics, RoomsInUseAreCountedByModeAndState) {
  locked([&] {
    auto lobby = makeRoom(11, 1);
    auto starting = makeRoom(12, 2);
    starting->StartPlayerNum = 2;
    auto playing = makeRoom(13, 1);
    playing->GameEnd = 1;
    auto settling = makeRoom(14, 2);
    settling->GameEnd = 2;
    auto free = makeRoom(15, 1);
    free->Status = 1;
  });
  const Metrics::Gauges g = GmWeb::CurrentGauges();
  const std::array<int64_t, Metrics::kRoomStates> classic = {1, 0, 1, 0}, match = {0, 1, 0, 1}, none = {};
  EXPECT_EQ(g.rooms[Metrics::ModeIndex(1)], classic);
  EXPECT_EQ(g.rooms[Metrics::ModeIndex(2)], match);
  EXPECT_EQ(g.rooms[Metrics::ModeIndex(0)], none);
  const std::string page = Metrics::Render(g);
  EXPECT_EQ(valueOf(page, R"(vantor_rooms_in_use{mode="classic",state="playing"})"), "1");
  EXPECT_EQ(valueOf(page, R"(vantor_rooms_in_use{mode="match",state="settling"})"), "1");
  EXPECT_EQ(valueOf(page, R"(vantor_rooms_in_use{mode="match",state="lobby"})"), "0");
  EXPECT_EQ(page.find("mode=\"other\""), std::string::npos);
}

TEST_F(GameMetrics, ThePageIsServedToGetOnly) {
  GmWeb::Request get{http::verb::get, "/metrics", 11};
  auto res = GmWeb::MetricsPage(get);
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res[http::field::content_type], "text/plain; version=0.0.4");
  EXPECT_NE(res.body().find("# TYPE vantor_connections_open gauge\n"), std::string::npos);
  for (auto verb : {http::verb::post, http::verb::put, http::verb::delete_}) {
    auto refused = GmWeb::MetricsPage(GmWeb::Request{verb, "/metrics", 11});
    EXPECT_EQ(refused.result(), http::status::method_not_allowed);
    EXPECT_EQ(refused[http::field::allow], "GET");
  }
}

}  // namespace
