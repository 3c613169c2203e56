// The room table and the room administration operations: the handle and its
// statements against a real MariaDB (skipped without VANTOR_TEST_DB_*), the
// bulk fill, the row update at a game's end, the page of rooms in use, the
// game start by list, and a database that stalls while games go on.
#include "Module/RoomTable.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Base/Log/Log.h"
#include "DbRelay.h"
#include "GmWeb/Frame.h"
#include "HeldPort.h"
#include "LogCapture.h"
#include "Message.pb.h"
#include "MessageID.pb.h"
#include "Module/Escrow.h"
#include "Module/Game.h"
#include "Module/RoomAdmin.h"
#include "ScratchDb.h"
#include "WalletWorld.h"

namespace {

using namespace Module;
using testing_support::DbRelay;
using testing_support::LogCapture;
using testing_support::ScratchDb;

constexpr auto kFlushLimit = std::chrono::seconds(60);  // a bound on waiting, never a speed check

#define NEED_DB()                                          \
  auto server = ScratchDb::Server();                       \
  if (!server) GTEST_SKIP() << "VANTOR_TEST_DB_* not set"; \
  ScratchDb db(*server)

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A room fill whose answer is kept until the test asks for it.
std::future<SqlResponse> fillLater() {
  auto answer = std::make_shared<std::promise<SqlResponse>>();
  std::future<SqlResponse> f = answer->get_future();
  RoomInit2([answer](SqlResponse r) { answer->set_value(std::move(r)); });
  return f;
}

// A room fill and its answer (bounded wait; an empty answer when none came).
SqlResponse fill() {
  std::future<SqlResponse> f = fillLater();
  if (f.wait_for(kFlushLimit) != std::future_status::ready) return SqlResponse{0, "no answer", nullptr};
  return f.get();
}

// Holds the room-table worker until released: what is queued behind waits.
class HeldWorker {
 public:
  HeldWorker() {
    PostRoomTable([gate = gate_](Engine&) { gate->wait_for(kFlushLimit); });
  }
  ~HeldWorker() { release(); }
  void release() {
    if (released_) return;
    released_ = true;
    open_.set_value();
  }

 private:
  std::promise<void> open_;
  std::shared_ptr<std::shared_future<void>> gate_ = std::make_shared<std::shared_future<void>>(open_.get_future());
  bool released_ = false;
};

// ---- the handle ---------------------------------------------------------------

TEST(RoomTable, OpenCreatesTheTableAndKeepsItsConnection) {
  NEED_DB();
  Engine engine;
  EXPECT_EQ(engine.LastOutcome(), Engine::Outcome::None);
  ASSERT_EQ(engine.Open(db.options()), "");
  EXPECT_EQ(engine.LastOutcome(), Engine::Outcome::Ok);
  EXPECT_EQ(db.Query("SELECT GROUP_CONCAT(column_name ORDER BY ordinal_position) FROM information_schema.columns "
                     "WHERE table_schema = DATABASE() AND table_name = 'game_room'"),
            "id,player_num,game_end,status,type,mode,logo");
  // A pooled connection lives for 1000 seconds: statement after statement
  // runs on the same one instead of reconnecting.
  const std::string first = engine.QueryScalar("SELECT CONNECTION_ID()", {});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(engine.QueryScalar("SELECT CONNECTION_ID()", {}), first);
  EXPECT_EQ(engine.OpenConns(), 1u);
  // The health routes read how the last statement ended.
  EXPECT_NE(engine.Exec("SELECT * FROM no_such_table", {}).error, "");
  EXPECT_EQ(engine.LastOutcome(), Engine::Outcome::Failed);
  EXPECT_EQ(engine.Exec("SELECT 1", {}).error, "");
  EXPECT_EQ(engine.LastOutcome(), Engine::Outcome::Ok);
  // Opening again finds the table there.
  Engine again;
  EXPECT_EQ(again.Open(db.options()), "");
}

// A pooled connection the server has closed in the meantime costs no write:
// the statement goes again on a new connection, once.
TEST(RoomTable, AConnectionTheServerDroppedIsReplaced) {
  NEED_DB();
  Engine engine;
  ASSERT_EQ(engine.Open(db.options()), "");
  const std::string first = engine.QueryScalar("SELECT CONNECTION_ID()", {});
  ASSERT_EQ(db.Exec("KILL ?", {std::stoll(first)}), "");
  LogCapture log;
  Engine::Result r = engine.Insert({RoomRow{}});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.rows, 1);
  EXPECT_EQ(log.Text().find("ERROR"), std::string::npos) << log.Text();
  EXPECT_NE(engine.QueryScalar("SELECT CONNECTION_ID()", {}), first);
  EXPECT_EQ(db.Query("SELECT COUNT(*) FROM game_room"), "1");
}

// Every value is bound: texts that would change the statement if they were
// pasted into it are stored as they are.
TEST(RoomTable, TextsAreStoredAsDataNeverAsSql) {
  NEED_DB();
  Engine engine;
  ASSERT_EQ(engine.Open(db.options()), "");
  const std::vector<std::string> logos = {
      "https://icons.invalid/plane.png", "x'),(9,9,9,9,9,'y'); DROP TABLE game_room; -- ", "\\' \" ` % _ ; /* */ \\0",
      "飞行棋 🛩",
      "a\xff\xfe\xc3("  // not UTF-8: stored with the bad bytes replaced
  };
  int64_t rows = 0;
  for (const auto& logo : logos) {
    SCOPED_TRACE(logo);
    Engine::Result r = engine.Insert(std::vector<RoomRow>(3, RoomRow{0, 0, 0, 0, 0, 0, logo}));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.rows, 3);
    rows += 3;
    EXPECT_EQ(engine.QueryScalar("SELECT COUNT(*) FROM game_room WHERE logo = ?", {ValidUtf8(logo)}), "3");
  }
  EXPECT_EQ(ValidUtf8("a\xff\xfe\xc3("), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD(");
  EXPECT_EQ(db.Query("SELECT COUNT(*) FROM game_room"), std::to_string(rows));
  EXPECT_EQ(db.Query("SELECT COUNT(*) FROM game_room WHERE player_num <> 0 OR status <> 0 OR mode <> 0"), "0");
}

// The update writes only the columns whose values are not zero or empty.
TEST(RoomTable, UpdateWritesTheNonZeroColumnsOfItsRowOnly) {
  NEED_DB();
  Engine engine;
  ASSERT_EQ(engine.Open(db.options()), "");
  ASSERT_EQ(engine.Insert({RoomRow{0, 5, 1, 0, 3, 0, "L"}, RoomRow{0, 6, 0, 0, 0, 0, "M"}}).rows, 2);
  const std::string id = db.Query("SELECT MIN(id) FROM game_room");
  Engine::Result r = engine.Update(RoomRow{std::stoll(id), 0, 0, 2, 0, 1, ""});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.rows, 1);
  EXPECT_EQ(db.Query("SELECT CONCAT_WS(',', player_num, game_end, status, type, mode, logo) FROM game_room "
                     "WHERE id = " +
                     id),
            "5,1,2,3,1,L");
  EXPECT_EQ(db.Query("SELECT CONCAT_WS(',', player_num, game_end, status, type, mode, logo) FROM game_room "
                     "WHERE id <> " +
                     id),
            "6,0,0,0,0,M");
  // Nothing to write: no statement at all.
  LogCapture log;
  RoomRow zero;
  zero.Id = std::stoll(id);
  EXPECT_EQ(engine.Update(zero).error, "");
  EXPECT_EQ(log.Text(), "");
}

TEST(RoomTable, AnUnreachableServerFailsEveryStatementWithTheReasonLoggedNotThePassword) {
  testing_support::HeldPort held;
  LogCapture log;
  Engine engine;
  const std::string err = engine.Open(EngineOptions{Base::DBInit{"127.0.0.1", held.text(), "u", "s3cret-pw", "d"}});
  EXPECT_NE(err, "");
  EXPECT_FALSE(engine.IsOpen());
  EXPECT_EQ(engine.LastOutcome(), Engine::Outcome::Failed);
  Engine::Result r = engine.Insert({RoomRow{}});
  EXPECT_EQ(r.error, err);
  EXPECT_EQ(r.rows, 0);
  EXPECT_EQ(engine.Update(RoomRow{1, 0, 0, 2, 0, 1, ""}).error, err);
  EXPECT_EQ(count(log.Text(), err), 2u) << log.Text();
  EXPECT_EQ(log.Text().find("s3cret-pw"), std::string::npos);
  EXPECT_NE(log.Text().find("u:***@tcp(127.0.0.1:" + held.text() + ")/d"), std::string::npos) << log.Text();
}

// ---- the worker and the bulk fill -----------------------------------------------

class RoomFill : public testing_support::GameFixture {
 protected:
  void setIcon(const std::string& icon) {
    Base::Settings s = Base::settings();
    s.gameIconUrl = icon;
    Base::SetSettings(s);
  }
};

TEST_F(RoomFill, TwoFillsLeaveTwoThousandRowsWithTheIcon) {
  NEED_DB();
  const std::string icon = "https://icons.invalid/p.png?a='1';--";
  setIcon(icon);
  LogCapture log;
  OpenRoomTable(db.options());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(fill().Render(), R"({"code":200,"message":"成功","data":null})");
  ASSERT_TRUE(FlushRoomTable(kFlushLimit));
  EXPECT_EQ(db.Query("SELECT COUNT(*) FROM game_room"), "2000");
  EXPECT_EQ(db.Query("SELECT COUNT(DISTINCT id) FROM game_room WHERE logo = '" +
                     std::string("https://icons.invalid/p.png?a=''1'';--") +
                     "' AND player_num = 0 AND game_end = 0 AND status = 0 AND type = 0 AND mode = 0"),
            "2000");
  EXPECT_EQ(count(log.Text(), "aff==1000\n"), 2u) << log.Text();
  EXPECT_EQ(count(log.Text(), "errpppp\n"), 2u);
}

TEST_F(RoomFill, WithoutADatabaseTheFillStillAnswers200AndLogsTheError) {
  testing_support::HeldPort held;
  LogCapture log;
  Log::Drain();
  testing::internal::CaptureStdout();
  OpenRoomTable(EngineOptions{Base::DBInit{"127.0.0.1", held.text(), "u", "pw-not-shown", "d"}});
  EXPECT_EQ(fill().Code, 200);
  ASSERT_TRUE(FlushRoomTable(kFlushLimit));
  Log::Drain();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("连接数据库失败 ", 0), 0u) << out;
  EXPECT_EQ(out.find("pw-not-shown"), std::string::npos);
  EXPECT_NE(log.Text().find("aff==0\n"), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("errpppp" + out.substr(std::string("连接数据库失败 ").size())), std::string::npos)
      << log.Text();
}

// One fill at a time: while one is queued or running, another call adds
// nothing, answers at once and says so in the log; the first is answered
// once its insert has run, and the next fill after it is taken again.
TEST_F(RoomFill, AFillWhileOneIsPendingAddsNothing) {
  testing_support::HeldPort held;
  OpenRoomTable(EngineOptions{Base::DBInit{"127.0.0.1", held.text(), "u", "pw", "d"}});
  ASSERT_TRUE(FlushRoomTable(kFlushLimit));
  LogCapture log;
  auto worker = std::make_unique<HeldWorker>();
  std::future<SqlResponse> first = fillLater();
  EXPECT_TRUE(RoomFillPending());
  for (int i = 0; i < 3; ++i) {
    std::future<SqlResponse> again = fillLater();
    ASSERT_EQ(again.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(again.get().Render(), R"({"code":666,"message":"房间数据正在写入,请稍后再试","data":null})");
  }
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  worker->release();
  ASSERT_EQ(first.wait_for(kFlushLimit), std::future_status::ready);
  EXPECT_EQ(first.get().Render(), R"({"code":200,"message":"成功","data":null})");
  EXPECT_FALSE(RoomFillPending());
  EXPECT_EQ(fill().Code, 200);
  ASSERT_TRUE(FlushRoomTable(kFlushLimit));
  Log::Drain();
  // Two inserts ran (the first and the one after it), none for the refused calls.
  EXPECT_EQ(count(log.Text(), "errpppp"), 2u) << log.Text();
  // Said in the log, at most once a second however many calls come.
  const size_t said = count(log.Text(), "room fill: another fill is queued or running; this call adds no rows");
  EXPECT_GE(said, 1u) << log.Text();
  EXPECT_LE(said, 3u);
}

// ---- a game's end ---------------------------------------------------------------------

class GameEndRow : public testing_support::GameFixture {
 protected:
  // A running game of two in room `id`, ended with the first player last.
  void playToTheEnd(int64_t id, int64_t mode) {
    locked([&] {
      RoomPtr room = makeRoom(id, mode, 2, 100);
      room->Homeowner = 1000 + id * 10;
      room->GameEnd = 1;
      room->StartPlayerNum = room->PlayerNum = 2;
      std::vector<PlayerPtr> players;
      for (int i = 0; i < 2; ++i) {
        auto p = makePlayer(std::to_string(1000 + id * 10 + i), room, i, StPlaying);
        p->SeatId = static_cast<uint32_t>(i);
        givePlanes(p);
        room->RankPlayers[i] = p;
        players.push_back(p);
      }
      endGame(players[0]->Uid);
    });
  }
};

TEST_F(GameEndRow, AGamesEndUpdatesItsRowByIdWithStatusAndMode) {
  NEED_DB();
  OpenRoomTable(db.options());
  ASSERT_EQ(fill().Code, 200);
  playToTheEnd(7, 1);
  playToTheEnd(8, 2);
  ASSERT_TRUE(FlushRoomTable(kFlushLimit));
  auto row = [&](int id) {
    return db.Query("SELECT CONCAT_WS(',', player_num, game_end, status, type, mode) FROM game_room WHERE id = " +
                    std::to_string(id));
  };
  EXPECT_EQ(row(7), "0,0,2,0,1");  // kept by its homeowner, still in use
  EXPECT_EQ(row(8), "0,0,1,0,2");  // a matchmaking room is free again
  EXPECT_EQ(row(6), "0,0,0,0,0");
  EXPECT_EQ(db.Query("SELECT COUNT(*) FROM game_room WHERE status <> 0"), "2");
}

// While the room table's worker waits on a database, a game ends, its result
// goes out and the next frame is answered. Run off the test's thread with a
// bound, so that a game that did wait fails here instead of hanging.
void playsOnWhileTheDatabaseWaits(GameEndRow& world, std::function<void()> playToTheEnd, DbRelay& relay) {
  auto played = std::async(std::launch::async, [&] {
    playToTheEnd();
    KvMessage::GetUserMoneyReq ask;
    ask.set_uid("1070");
    const std::string body = ask.SerializeAsString();
    GmWeb::InitCmdExector();
    GmWeb::Dispatch(world.connOf("1070"),
                    GmWeb::packageData2(KvMessage::Get_User_Money_Req, body, static_cast<int64_t>(body.size())));
  });
  if (played.wait_for(kFlushLimit) != std::future_status::ready) {
    relay.drop();  // lets the game go on, so that the test ends
    FAIL() << "the game waited for the database";
  }
  EXPECT_EQ(world.connOf("1070")->framesWithId(KvMessage::Eng_Game_Rsp).size(), 1u);
  EXPECT_EQ(world.connOf("1070")->framesWithId(KvMessage::Get_User_Money_Rsp).size(), 1u);
}

// A server that takes the connection and never says a word holds the
// opening of the handle, and with it the writes queued behind it, only.
TEST_F(GameEndRow, AServerThatNeverAnswersHoldsOnlyItsWorker) {
  DbRelay silent;
  LogCapture log;
  OpenRoomTable(silent.options());
  for (auto until = std::chrono::steady_clock::now() + kFlushLimit;
       !silent.accepted() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(silent.accepted());
  std::future<SqlResponse> filled = fillLater();
  playsOnWhileTheDatabaseWaits(
      *this, [&] { playToTheEnd(7, 1); }, silent);
  EXPECT_TRUE(silent.clientWaiting());
  // The fill is answered once its insert has run, not before.
  EXPECT_EQ(filled.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  silent.drop();
  ASSERT_TRUE(FlushRoomTable(kFlushLimit));
  ASSERT_EQ(filled.wait_for(kFlushLimit), std::future_status::ready);
  EXPECT_EQ(filled.get().Code, 200);
  EXPECT_NE(log.Text().find("errpppp"), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("UPDATE `game_room` SET `status`=?,`mode`=? WHERE `id` = ?"), std::string::npos)
      << log.Text();
}

// A server that stops answering in the middle of the work: the row update of
// a game's end waits on the worker while the game goes on, and is written,
// in order, once the server answers again.
TEST_F(GameEndRow, AStallingServerDelaysTheRowNotTheGame) {
  NEED_DB();
  DbRelay relay(db.init());
  OpenRoomTable(relay.options());
  ASSERT_EQ(fill().Code, 200);
  ASSERT_TRUE(FlushRoomTable(kFlushLimit));
  ASSERT_EQ(db.Query("SELECT COUNT(*) FROM game_room"), "1000");

  relay.stall(true);
  playsOnWhileTheDatabaseWaits(
      *this, [&] { playToTheEnd(7, 1); }, relay);
  playToTheEnd(8, 2);
  EXPECT_EQ(db.Query("SELECT COUNT(*) FROM game_room WHERE status <> 0"), "0") << "no update got through";

  relay.stall(false);
  ASSERT_TRUE(FlushRoomTable(kFlushLimit));
  EXPECT_EQ(db.Query("SELECT GROUP_CONCAT(CONCAT(id, ':', status, '/', mode) ORDER BY id) FROM game_room "
                     "WHERE status <> 0"),
            "7:2/1,8:1/2");
}

// ---- the page of rooms in use ------------------------------------------------------------

struct PageCase {
  const char* name;
  std::string page, pageSize;
  std::vector<int64_t> ids;
};

void PrintTo(const PageCase& c, std::ostream* os) { *os << "page \"" << c.page << "\" size \"" << c.pageSize << "\""; }

class RoomPage : public testing_support::GameFixture, public ::testing::WithParamInterface<PageCase> {
 protected:
  // Rooms 1, 3 and 6 opened by a homeowner and in use; room 2 filled by
  // matchmaking; room 4 opened and free again.
  void SetUp() override {
    GameFixture::SetUp();
    locked([&] {
      for (int64_t id : {6, 1, 3}) makeRoom(id, 1);
      makeRoom(2, 2);
      makeRoom(4, 1)->Status = 1;
    });
  }

  static std::vector<int64_t> ids(const SqlResponse& r) {
    std::vector<int64_t> out;
    for (const auto& rec : r.Data["records"]) out.push_back(rec["id"].get<int64_t>());
    return out;
  }
};

TEST_P(RoomPage, PagesTheRoomsInUseThatAHomeownerOpened) {
  const PageCase& c = GetParam();
  SqlResponse r = GetRoomPage(c.page, c.pageSize);
  EXPECT_EQ(r.Code, 200);
  EXPECT_EQ(r.Message, "成功");
  EXPECT_EQ(r.Data["total"], 3);
  EXPECT_EQ(ids(r), c.ids);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, RoomPage,
    ::testing::Values(PageCase{"AllOnOnePage", "1", "10", {1, 3, 6}},
                      PageCase{"ASizeAboveTheTotal", "7", "4", {1, 3, 6}}, PageCase{"TheFirstPage", "1", "2", {1, 3}},
                      PageCase{"TheLastPage", "2", "2", {6}}, PageCase{"BeyondTheLastPage", "3", "2", {}},
                      PageCase{"ASizeOfTheTotal", "1", "3", {1, 3, 6}},
                      PageCase{"ASizeOfTheTotalPageTwo", "2", "3", {}}, PageCase{"SizeOne", "3", "1", {6}},
                      PageCase{"PageZeroIsOne", "0", "2", {1, 3}}, PageCase{"NegativePageIsOne", "-3", "2", {1, 3}},
                      PageCase{"NegativeSizeIsTwenty", "1", "-5", {1, 3, 6}}, PageCase{"SizeZero", "1", "0", {}},
                      PageCase{"NoParameters", "", "", {}}, PageCase{"NotNumbers", "one", "2.0", {}},
                      PageCase{"BlanksAreNoNumber", " 1", "2 ", {}}, PageCase{"APlusSign", "+2", "+2", {6}},
                      PageCase{"AHugeSizeHoldsAll", "1", "99999999999999999999", {1, 3, 6}},
                      PageCase{"AHugePage", "99999999999999999999", "1", {}},
                      PageCase{"AHugeNegativeSize", "1", "-99999999999999999999", {1, 3, 6}},
                      PageCase{"SqlInAParameter", "1;DROP TABLE game_room", "2' OR '1'='1", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoomPage, ARecordCountsSpectatorsAndShowsWhetherAGameRuns) {
  Base::Settings s = Base::settings();
  s.gameIconUrl = "https://icons.invalid/g.png";
  Base::SetSettings(s);
  locked([&] {
    RoomPtr watched = gameRooms.at(1);
    watched->GzPlayers = {makePlayer("801", watched, -1, StLobby), makePlayer("802", watched, -1, StLobby)};
    RoomPtr running = gameRooms.at(3);
    running->GameEnd = 1;
    running->PlayerNum = 3;
    running->GzPlayers = {makePlayer("803", running, -1, StLobby)};
  });
  EXPECT_EQ(GetRoomPage("1", "10").Render(),
            R"({"code":200,"message":"成功","data":{"records":[)"
            R"({"id":1,"playerNum":2,"status":0,"logo":"https://icons.invalid/g.png"},)"
            R"({"id":3,"playerNum":4,"status":1,"logo":"https://icons.invalid/g.png"},)"
            R"({"id":6,"playerNum":0,"status":0,"logo":"https://icons.invalid/g.png"}],"total":3}})");
}

TEST(RoomPageNumbers, DecimalTextsOnly) {
  const std::vector<std::tuple<std::string, int64_t, bool>> cases = {
      {"12", 12, true},
      {"-4", -4, true},
      {"+4", 4, true},
      {"0", 0, true},
      {"9223372036854775807", INT64_MAX, true},
      {"-9223372036854775808", INT64_MIN, true},
      {"9223372036854775808", INT64_MAX, false},
      {"-9223372036854775809", INT64_MIN, false},
      {"", 0, false},
      {"-", 0, false},
      {"1e3", 0, false},
      {"0x10", 0, false},
      {"1_000", 0, false},
      {"١٢", 0, false},
  };
  for (const auto& [text, want, ok] : cases) {
    std::string err;
    EXPECT_EQ(ParseNumber(text, err), want) << text;
    EXPECT_EQ(err.empty(), ok) << text << ": " << err;
  }
}

// ---- the game start by list ---------------------------------------------------------------

class GameStart : public testing_support::GameFixture {
 protected:
  // The room the next allocation hands out.
  int64_t nextRoom() {
    int64_t id = 0;
    locked([&] {
      if (gameRooms.empty()) RoomInit(0, 100);
      for (const auto& [i, r] : gameRooms)
        if (i > 0 && r && r->Status == 1) {
          id = i;
          break;
        }
    });
    return id;
  }

  static std::string list(const std::vector<std::string>& uids) {
    nlohmann::json data = nlohmann::json::array();
    for (const auto& u : uids) data.push_back({{"Uid", u}, {"Name", "n" + u}, {"HeadImg", "h" + u}, {"Money", 50}});
    return nlohmann::json{{"data", data}}.dump();
  }
};

TEST_F(GameStart, AFreeListIsSeatedUnregisteredAndGivenUpWithoutAnyWalletCall) {
  const int64_t id = nextRoom();
  GameInitResult r = GameInit(R"({"data":[{"uid":"301","NAME":"甲","headImg":"h1","money":7,"Status":3,"Extra":[1]},)"
                              R"({"Uid":"302","Name":"乙","HeadImg":"h2","Money":4294967295}]})");
  EXPECT_FALSE(r.badBody);
  EXPECT_EQ(r.response.Render(),
            R"({"code":200,"message":"成功","data":{"roomId":")" + std::to_string(id) + R"(","dialogId":0}})");
  std::vector<PlayerPtr> seated;
  locked([&] {
    RoomPtr room = gameRooms.at(id);
    EXPECT_EQ(room->Status, 2);
    EXPECT_EQ(room->Mode, 1);
    EXPECT_EQ(room->StartPlayerNum, 2);
    ASSERT_EQ(room->Players.size(), 2u);
    const std::vector<std::tuple<std::string, std::string, std::string, uint32_t>> want = {
        {"301", "甲", "h1", 7}, {"302", "乙", "h2", 4294967295u}};
    for (int64_t k = 0; k < 2; ++k) {
      PlayerPtr p = room->Players.at(k);
      seated.push_back(p);
      EXPECT_EQ(std::make_tuple(p->Uid, p->Name, p->HeadImg, p->Money), want[k]);
      EXPECT_EQ(p->Status, StIdle);
      EXPECT_EQ(p->GameRoom, room);
      ASSERT_EQ(p->GamePlane.size(), 4u);
      for (int i = 0; i < 4; ++i) EXPECT_EQ(p->GamePlane[i].Id, std::to_string(i));
      EXPECT_EQ(p->GamePlane[3].Uid, p->Uid);
      EXPECT_EQ(FindPlayer(p->Uid), nullptr);
      EXPECT_FALSE(Escrow::Holds(*room, p->Uid));
    }
    EXPECT_TRUE(UserClientIds.empty());
  });
  // Nobody comes: the entry countdown gives the room up, refunding nothing.
  ASSERT_TRUE(runUntil([&] { return gameRooms.at(id)->Status == 1; }, 60000));
  waitOnGameClock(70);
  locked([&] {
    EXPECT_TRUE(gameRooms.at(id)->Players.empty());
    for (const auto& p : seated) EXPECT_EQ(p->GameRoom, nullptr);
  });
  EXPECT_TRUE(walletCalls().empty());
}

// The listed players are nobody the registries know: the sweep takes their
// seats for ones left behind and gives the room up before its countdown
// does, again without a wallet call.
TEST_F(GameStart, TheSweepGivesUpARoomOfListedPlayers) {
  const int64_t id = nextRoom();
  ASSERT_EQ(GameInit(list({"501", "502", "503"})).response.Code, 200);
  locked([&] {
    SweepOnce();
    EXPECT_EQ(gameRooms.at(id)->Status, 1);
    EXPECT_TRUE(gameRooms.at(id)->Players.empty());
  });
  waitOnGameClock(70);
  EXPECT_TRUE(walletCalls().empty());
}

// A listed player who is in another room refuses the whole list; the room
// the request took goes back to the pool with nobody in it.
TEST_F(GameStart, APlayerInAnotherRoomRefusesTheWholeList) {
  struct Case {
    const char* name;
    std::function<void()> arrange;  // game lock held; puts user 402 somewhere
    std::vector<std::string> uids;
  };
  const std::vector<Case> cases = {
      {"seated", [&] { makePlayer("402", makeRoom(90, 1), 0, StSeated); }, {"401", "402", "403"}},
      {"in a lobby", [&] { makePlayer("402", makeRoom(90, 1), -1, StLobby); }, {"401", "402"}},
      {"matchmaking", [&] { makePlayer("402", makeRoom(90, 2), 0, StMatching); }, {"402"}},
      {"homeowner kept after a game", [&] { makePlayer("402", makeRoom(90, 1), 0, StIdle); }, {"401", "402"}},
      {"creator of a room", [&] { makePlayer("402", nullptr, -1, StCreator); }, {"401", "402"}},
      {"listed twice", [] {}, {"402", "401", "402"}},
      {"seated by an earlier list", [] {}, {"401", "402"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    locked([&] {
      ResetWorld();
      RoomInit(0, 100);
    });
    if (std::string(c.name) == "seated by an earlier list") {
      ASSERT_EQ(GameInit(list({"402"})).response.Code, 200);
    }
    locked(c.arrange);
    const int64_t id = nextRoom();
    GameInitResult r = GameInit(list(c.uids));
    EXPECT_EQ(r.response.Render(), R"({"code":666,"message":"有玩家已在游戏房间,不能开始游戏","data":null})");
    locked([&] {
      RoomPtr room = gameRooms.at(id);
      EXPECT_EQ(room->Status, 1);
      EXPECT_TRUE(room->Players.empty());
      EXPECT_TRUE(room->RoomPlayers.empty());
      EXPECT_FALSE(StartPending(*room));
      if (PlayerPtr other = FindPlayer("402")) {
        EXPECT_NE(other->GameRoom, room);
      }
      EXPECT_EQ(FindPlayer("401"), nullptr);
    });
    EXPECT_EQ(nextRoom(), id);
  }
  EXPECT_TRUE(walletCalls().empty());
}

// A room seats four: a longer list is refused before any room is taken, and
// so are the players of a list that would not fit; four are seated.
TEST_F(GameStart, AListLongerThanTheSeatsIsRefusedWithoutARoom) {
  struct Case {
    size_t players;
    int code;
  };
  const Case cases[] = {{5, 666}, {75515, 666}, {kRoomSeats + 1, 666}, {kRoomSeats, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.players);
    locked([&] {
      ResetWorld();
      RoomInit(0, 100);
    });
    std::vector<std::string> uids;
    for (size_t i = 0; i < c.players; ++i) uids.push_back(std::to_string(700000 + i));
    const int64_t id = nextRoom();
    GameInitResult r = GameInit(list(uids));
    EXPECT_FALSE(r.badBody);
    if (c.code == 666) {
      EXPECT_EQ(r.response.Render(), R"({"code":666,"message":"玩家人数超过房间座位数,不能开始游戏","data":null})");
      EXPECT_EQ(nextRoom(), id);  // no room was taken
      locked([&] {
        EXPECT_EQ(gameRooms.at(id)->Status, 1);
        EXPECT_TRUE(gameRooms.at(id)->Players.empty());
      });
    } else {
      EXPECT_EQ(r.response.Code, 200);
      locked([&] { EXPECT_EQ(gameRooms.at(id)->Players.size(), c.players); });
    }
  }
  EXPECT_TRUE(walletCalls().empty());
}

TEST_F(GameStart, NoListIsSeatedWhileTheServerDrains) {
  const int64_t id = nextRoom();
  locked([] { SetDraining(true); });
  EXPECT_EQ(GameInit(list({"401", "402"})).response.Render(),
            R"({"code":666,"message":"服务器维护中，暂停开局","data":null})");
  locked([&] {
    EXPECT_EQ(gameRooms.at(id)->Status, 1);
    EXPECT_EQ(RoomsInPlay(), 0);
  });
}

TEST_F(GameStart, PlayersWhoAreNowhereElseAreAccepted) {
  locked([&] {
    RoomInit(0, 100);
    makePlayer("402", nullptr, -1, StIdle);  // known, in no room
    RoomPtr old = makeRoom(90, 1);
    makePlayer("403", old, -1, StLobby);
    old->Status = 1;  // its room was given up
  });
  EXPECT_EQ(GameInit(list({"401", "402", "403"})).response.Code, 200);
}

// Whatever the body, a room is allocated and 200 answered; a body that did
// not decode is marked (the route answers 400) and what did decode is kept.
TEST_F(GameStart, BodiesThatDoNotDecode) {
  struct Case {
    const char* name;
    std::string body;
    bool bad;
    std::vector<PlayerDescription> want;
  };
  const std::vector<Case> cases = {
      {"not JSON", "uid=1", true, {}},
      {"empty", "", true, {}},
      {"truncated", R"({"data":[{"Uid":"1","Name":"a")", true, {}},
      {"a list", R"([{"Uid":"1"}])", true, {}},
      {"data not a list", R"({"data":{"Uid":"1"}})", true, {}},
      {"data null", R"({"data":null})", false, {}},
      {"no data", R"({"Data2":[]})", false, {}},
      {"a number as uid", R"({"data":[{"Uid":5,"Name":"n","Money":3}]})", true, {{"", "n", "", 3}}},
      {"negative money", R"({"data":[{"Uid":"1","Money":-1}]})", true, {{"1", "", "", 0}}},
      {"money beyond 32 bits", R"({"data":[{"Uid":"1","Money":4294967296}]})", true, {{"1", "", "", 0}}},
      {"fractional money", R"({"data":[{"Uid":"1","Money":1.5}]})", true, {{"1", "", "", 0}}},
      {"money as text", R"({"data":[{"Uid":"1","Money":"5"}]})", true, {{"1", "", "", 0}}},
      {"an entry that is no object", R"({"data":[7,{"Uid":"2"}]})", true, {{}, {"2", "", "", 0}}},
      {"null fields", R"({"data":[null,{"Uid":"3","Name":null,"Money":null}]})", false, {{}, {"3", "", "", 0}}},
      {"uids out of range",
       R"({"data":[{"Uid":"99999999999999999999999"},{"Uid":"-1"}]})",
       false,
       {{"99999999999999999999999", "", "", 0}, {"-1", "", "", 0}}},
      {"not UTF-8", "{\"data\":[{\"Uid\":\"1\",\"Name\":\"a\xff\"}]}", false, {{"1", "a\xEF\xBF\xBD", "", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PlayerDescription> got;
    EXPECT_EQ(!DecodeRequestUserData(c.body, got).empty(), c.bad);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(std::tie(got[i].Uid, got[i].Name, got[i].HeadImg, got[i].Money),
                std::tie(c.want[i].Uid, c.want[i].Name, c.want[i].HeadImg, c.want[i].Money));

    locked([&] { ResetWorld(); });
    const int64_t id = nextRoom();
    LogCapture log;
    GameInitResult r = GameInit(c.body);
    EXPECT_EQ(r.badBody, c.bad);
    EXPECT_EQ(log.Text().find("发生了错误") != std::string::npos, c.bad);
    EXPECT_EQ(r.response.Code, 200);
    EXPECT_EQ(r.response.Data["roomId"], std::to_string(id));
    locked([&] { EXPECT_EQ(gameRooms.at(id)->Players.size(), c.want.size()); });
  }
}

}  // namespace
