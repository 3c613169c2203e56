/*
 * Checks how CSV tables become typed records, from single cells up to the set of tables that
 * scheme::Create loads. The fixture builds a temporary directory tree and changes into it, so the
 * loaders' relative path ../Scp finds files the tests write or copy from the source tree. Tests
 * then load a table, read it back, and compare error texts that name the table, row and column.
 * The dice table gets a further check that each category answers every draw, and a failed reload
 * must leave the previous rows in use. Working directory, settings, scheme::ip and scheme::mgr are
 * process-wide, so the fixture restores or clears them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "Base/Settings.h"
#include "PlaneGame/Utils/CsvReaderUtil.h"
#include "Scheme/SchemeItem.h"
#include "Scheme/SchemeLevel.h"
#include "Scheme/SchemeLoad.h"
#include "Scheme/SchemeMgr.h"
#include "Scheme/SchemeSz.h"

namespace {

namespace fs = std::filesystem;

const char kHeader3[] = "note\nINT\nnote\n";  // rows 1-3 of a one-column-typed table; the loaders ignore them

// A temporary Bin with Scp beside the working directory Bin/Server, as the
// server runs; the old working directory and settings come back afterwards.
class SchemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vantor_scheme_XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's writable buffer,
    // and tmpl holds the real directory name only after the call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "Bin" / "Server");
    fs::create_directories(root_ / "Bin" / "Scp");
    oldCwd_ = fs::current_path();
    fs::current_path(root_ / "Bin" / "Server");
    oldSettings_ = Base::settings();
    Base::Settings s = oldSettings_;
    // With these two and scheme::ip empty, table paths resolve to ../Scp, which the expected error
    // texts below rely on. A developer's own settings would otherwise send the loaders to another
    // directory.
    s.devIp.clear();
    s.devDir.clear();
    Base::SetSettings(s);
    scheme::ip.clear();
  }
  void TearDown() override {
    // Leaves the temporary tree before it is deleted, so that the process does not stay in a
    // directory that no longer exists.
    fs::current_path(oldCwd_);
    Base::SetSettings(oldSettings_);
    // Drops the manager that scheme::Create set up, so the next test does not find tables loaded
    // by this one.
    scheme::mgr.reset();
    scheme::ip.clear();
    fs::remove_all(root_);
  }

  void Write(const std::string& table, const std::string& text) {
    // The stream is a temporary that is flushed and closed at the end of the statement, so a
    // loader called next sees the whole file. Opening it also truncates an earlier table of the
    // same name.
    std::ofstream(root_ / "Bin" / "Scp" / (table + ".csv"), std::ios::binary) << text;
  }
  void CopyShipped(const std::string& table) {
    // Overwriting is needed because tests copy again over a table they have just replaced with a
    // broken one; without the option copy_file reports an error when the target exists.
    fs::copy_file(fs::path(VANTOR_SOURCE_DIR) / "Bin" / "Scp" / (table + ".csv"),
                  root_ / "Bin" / "Scp" / (table + ".csv"), fs::copy_options::overwrite_existing);
  }
  void CopyAllShipped() {
    for (const char* t : {"Item", "Level", "Role", "RoleLevel", "Sz"}) CopyShipped(t);
  }

  fs::path root_;
  fs::path oldCwd_;
  Base::Settings oldSettings_;
};

// A dice table file: three header rows as wide as the names, then the names and the rows.
std::string szTable(const std::string& names, const std::string& rows) {
  // The loader refuses a row whose cell count differs from the first row's. Counting the commas in
  // the names keeps the header rows equally wide: kSzNames has five commas, so each header row
  // gets five commas and six cells.
  std::string commas(std::count(names.begin(), names.end(), ','), ',');
  return "dice" + commas + "\nINT" + commas + "\nnote" + commas + "\n" + names + "\n" + rows;
}
const char kSzNames[] = "Ds,Weight,PlayerNum,FinialPlane,FinialArea,FinialPoint";

TEST(SchemeCells, ConvertByFieldType) {
  // nullopt: the cell is no number of that kind, and its table is refused.
  const std::pair<const char*, std::optional<int32_t>> ints[] = {
      {"12", 12},
      {"-3", -3},
      {"+4", 4},
      {"abc", std::nullopt},
      {"7.5", std::nullopt},
      {"", 0},
      {" 5", std::nullopt},
      {"5x", std::nullopt},
      {"2147483648", std::nullopt},
      {"-2147483648", INT32_MIN},
  };
  // An empty cell is 0, not an error, while a blank or a letter beside the digits refuses the
  // cell. 2147483648 is one above the largest int32_t and is refused; -2147483648 is exactly the
  // smallest and is accepted.
  for (const auto& [cell, want] : ints) EXPECT_EQ(scheme::ReadInt32Cell(cell), want) << cell;
  const std::pair<const char*, std::optional<double>> reals[] = {
      {"7.5", 7.5}, {"-1e2", -100}, {"+2", 2}, {"x", std::nullopt}, {"", 0}};
  for (const auto& [cell, want] : reals) EXPECT_EQ(scheme::ReadRealCell(cell), want) << cell;
}

TEST(SchemeCells, FillRecordSetsEachFieldByItsType) {
  struct Rec {
    int32_t Count = 0;
    double Rate = 0;
    std::string Text;
  };
  // The type of the member pointer picks the conversion, which is why the same cell 7.5 becomes a
  // double in Rate and stays text in Text.
  const scheme::FieldSpec<Rec> fields[] = {{"Count", &Rec::Count}, {"Rate", &Rec::Rate}, {"Text", &Rec::Text}};
  // The columns count and text still reach Count and Text despite the lower-case first letter, and
  // Other, which has no field, is ignored.
  Base::CsvRecord row{{{"count", "7"}, {"Rate", "7.5"}, {"text", "7.5"}, {"Other", "x"}}};
  Rec r;
  EXPECT_EQ(scheme::FillRecord<Rec>(r, row, fields), "");
  EXPECT_EQ(r.Count, 7);
  EXPECT_DOUBLE_EQ(r.Rate, 7.5);
  EXPECT_EQ(r.Text, "7.5");
  Base::CsvRecord bad{{{"count", "7.5"}}};
  // The message names the column as the file spells it, count, and not as the field is called.
  EXPECT_EQ(scheme::FillRecord<Rec>(r, bad, fields), "column count: \"7.5\" is not a whole number");
}

TEST_F(SchemeTest, KeyedTableMapsColumnsConvertsCellsAndKeepsTheLaterDuplicate) {
  // The x under Unknown is no number although its column says INT; it does no harm because no
  // field takes that column. The quotes keep the comma in "a,b" inside one cell. Three rows with
  // the keys 1, 2 and 1 leave two records.
  Write("Item",
        "a,b,c,d,e,f\nINT,INT,INT,STRING,INT,INT\nx,x,x,x,x,x\n"
        "id,quality,Price,type,Value,Unknown\n"
        "1,2,3,gold,7,x\n"
        "2,1,10,\"a,b\",3,9\n"
        "1,5,50,diamond,4,9\n");
  scheme::Item item;
  ASSERT_EQ(item.Load(), "");
  ASSERT_EQ(item.DataList().size(), 2u);
  const auto& one = item.DataList().at(1);
  EXPECT_EQ(one.Quality, 5);  // the later row with key 1 replaced the earlier one
  EXPECT_EQ(one.Price, 50);
  EXPECT_EQ(one.Type, "diamond");
  const auto& two = item.DataList().at(2);
  EXPECT_EQ(two.Type, "a,b");

  Write("Item", "a,b,c\nINT,INT,INT\nx,x,x\nId,Price,Value\n3,,7\n");
  ASSERT_EQ(item.Load(), "");
  ASSERT_EQ(item.DataList().size(), 1u);      // a load replaces, it does not add
  EXPECT_EQ(item.DataList().at(3).Price, 0);  // an empty cell is 0
  EXPECT_EQ(item.DataList().at(3).Value, 7);

  auto found = item.Get(3);
  EXPECT_EQ(found.err, "");
  ASSERT_TRUE(found.record.has_value());
  // The std::any holds a pointer to a const record, and any_cast needs exactly that type; asking
  // for a non-const pointer would throw.
  EXPECT_EQ(std::any_cast<const scheme::ItemItem*>(found.record)->Id, 3);
  auto missing = item.Get(99);
  EXPECT_EQ(missing.err, "not find");
  EXPECT_FALSE(missing.record.has_value());
}

TEST_F(SchemeTest, GetMaxLevelTakesTheLargestLevel) {
  // In the first case the largest level stands in the middle, so neither the first nor the last
  // row will do. The result never falls below 0, as the table with only negative levels shows.
  const std::pair<const char*, int32_t> cases[] = {
      {"3\n10\n7\n", 10},
      {"", 0},
      {"-4\n-2\n", 0},
  };
  // One object serves all the cases, so the 10 of the first load must be gone before the second
  // case can give 0.
  scheme::Level level;
  for (const auto& [rows, want] : cases) {
    Write("Level", std::string(kHeader3) + "Level\n" + rows);
    ASSERT_EQ(level.Load(), "");
    EXPECT_EQ(level.GetMaxLevel(), want) << rows;
  }
}

TEST_F(SchemeTest, SzLoadAppendsAndLoadDataReplaces) {
  Write("Sz", szTable("Ds,Weight,PlayerNum,finialPlane,FinialArea,FinialPoint", "1,5000,1,2,0,0\n2,10000,1,2,0,0\n"));
  scheme::Sz sz;
  ASSERT_EQ(sz.Load(), "");
  ASSERT_EQ(sz.Load(), "");
  EXPECT_EQ(sz.DataList()->size(), 4u);

  // Keeps the four-row list alive across the reloads. LoadData puts a new list in place instead of
  // changing this one, which the size check further down confirms.
  scheme::SzList before = sz.DataList();
  ASSERT_EQ(sz.LoadData(), "");
  ASSERT_EQ(sz.LoadData(), "");
  auto list = sz.DataList();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Ds, 1);
  EXPECT_EQ((*list)[0].FinialPlane, 2);  // filled from the column finialPlane
  EXPECT_EQ((*list)[1].Weight, 10000);
  EXPECT_EQ(before->size(), 4u);  // a reader of the old list keeps it whole

  // Sz rows have no lookup by key: Get returns an empty record and also an empty error, so callers
  // cannot tell from err that nothing was found.
  auto got = sz.Get(1);
  EXPECT_FALSE(got.record.has_value());
  EXPECT_EQ(got.err, "");

  Write("Sz", szTable(kSzNames, ""));
  ASSERT_EQ(sz.LoadData(), "");
  EXPECT_TRUE(sz.DataList()->empty());
}

TEST_F(SchemeTest, CreateLoadsTheShippedTablesAndFailsWithoutOne) {
  CopyAllShipped();
  ASSERT_EQ(scheme::Create(), "");
  EXPECT_EQ(scheme::GetSchemeById(scheme::ID_Min), nullptr);
  EXPECT_EQ(scheme::GetSchemeById(scheme::ID_Max), nullptr);
  auto* sz = dynamic_cast<scheme::Sz*>(scheme::GetSchemeById(scheme::ID_Sz));
  ASSERT_NE(sz, nullptr);
  // Thirty rows are five categories of six faces, the layout fairDice builds.
  EXPECT_EQ(sz->DataList()->size(), 30u);
  auto* level = dynamic_cast<scheme::Level*>(scheme::GetSchemeById(scheme::ID_Level));
  ASSERT_NE(level, nullptr);
  EXPECT_GT(level->GetMaxLevel(), 0);

  struct Case {
    const char* table;
    const char* text;  // nullptr: the file is missing
  };
  // The four ways to fail are a missing file, a type row narrower than the first row, a file that
  // ends before its row of column names, and a cell that is no number.
  const Case broken[] = {{"Role", nullptr},
                         {"Level", "a,b\nINT\n"},
                         {"Sz", "a\nINT\nb\n"},
                         {"Item", "a,b\nINT,INT\nx,x\nId,Price\n1,cheap\n"}};
  for (const auto& c : broken) {
    SCOPED_TRACE(c.table);
    // Restores the table the previous case broke, so that the error can come only from the table
    // of this case.
    CopyAllShipped();
    if (c.text)
      Write(c.table, c.text);
    else
      fs::remove(root_ / "Bin" / "Scp" / (std::string(c.table) + ".csv"));
    std::string err = scheme::Create();
    EXPECT_NE(err.find(std::string("table ") + c.table + ":"), std::string::npos) << err;
  }
}

TEST_F(SchemeTest, DevelopmentMachineReadsFromTheDevelopmentDirectory) {
  Base::Settings s = Base::settings();
  s.devIp = "10.1.2.3";
  s.devDir = "/dev/tree";
  Base::SetSettings(s);
  scheme::ip = "10.1.2.3";
  EXPECT_EQ(scheme::TablePath("Sz"), "/dev/tree/Scp/Sz.csv");
  // The development directory is used only when scheme::ip equals the configured address; one
  // differing digit leads back to the relative path.
  scheme::ip = "10.1.2.4";
  EXPECT_EQ(scheme::TablePath("Sz"), "../Scp/Sz.csv");
}

TEST_F(SchemeTest, ReadFileSwapsInACheckedTableAndKeepsTheOldOneOtherwise) {
  CopyAllShipped();
  ASSERT_EQ(scheme::Create(), "");
  Utils::DiceLoad good = Utils::ReadFile();
  ASSERT_EQ(good.error, "");
  ASSERT_NE(good.rows, nullptr);
  EXPECT_EQ(good.rows->size(), 30u);
  auto* sz = dynamic_cast<scheme::Sz*>(scheme::GetSchemeById(scheme::ID_Sz));
  ASSERT_NE(sz, nullptr);

  // A weight is an exclusive upper bound for the draw, so a category needs 10000 to answer the
  // draw 9999. Three header rows and the names fill rows 1 to 4, which makes the second data row
  // the row 6 of the messages.
  const std::tuple<const char*, std::string, std::string> bad[] = {
      {"short table", szTable(kSzNames, "1,9999,1,2,0,0\n"),
       "dice table: no row covers draws up to 9999 for FinialPlane=2 PlayerNum=1"},
      {"unreadable table", "a,b\nINT\n",
       "table Sz: cannot load ../Scp/Sz.csv: row 2 (line 2): 1 cells where the first row has 2"},
      {"letters in a weight", szTable(kSzNames, "1,10000,1,2,0,0\n2,abc,1,2,0,0\n"),
       "table Sz: ../Scp/Sz.csv row 6 column Weight: \"abc\" is not a whole number"},
      {"ragged row", szTable(kSzNames, "1,10000,1,2,0,0\n2,10000,1,2,0\n"),
       "table Sz: cannot load ../Scp/Sz.csv: row 6 (line 6): 5 cells where the first row has 6"},
  };
  for (const auto& [name, text, want] : bad) {
    SCOPED_TRACE(name);
    Write("Sz", text);
    Utils::DiceLoad load = Utils::ReadFile();
    EXPECT_EQ(load.error, want);
    EXPECT_EQ(load.rows, nullptr);
    // Compares the list pointers, not the contents, so even an equal copy put in place by a failed
    // load would fail here.
    EXPECT_EQ(sz->DataList(), good.rows);  // the game stays on the old dice
  }
}

// One fair die per category the throw uses, in the layout of the shipped table.
std::vector<scheme::SzItem> fairDice() {
  struct Cat {
    int32_t playerNum, plane, area, point;
  };
  const Cat cats[] = {{1, 2, 0, 0}, {2, 2, 0, 0}, {1, 1, 1, 0}, {2, 1, 1, 0}, {0, 1, 1, 6}};
  // Running totals out of 10000: each face's share is its weight minus the one before, 1667 or
  // 1666, as for face 3 with 5000 - 3334 = 1666.
  const int32_t weights[] = {1667, 3334, 5000, 6667, 8334, 10000};
  std::vector<scheme::SzItem> rows;
  for (const Cat& c : cats)
    for (int32_t ds = 1; ds <= 6; ++ds) rows.push_back({ds, weights[ds - 1], c.playerNum, c.plane, c.area, c.point});
  return rows;
}

TEST(CheckDiceRows, NamesTheFirstCategoryThatCannotAnswerEveryDraw) {
  using Rows = std::vector<scheme::SzItem>;
  // FinialArea is left out because the other three values already tell the five categories of
  // fairDice apart.
  auto inCategory = [](const scheme::SzItem& r, int32_t playerNum, int32_t plane, int32_t point) {
    return r.PlayerNum == playerNum && r.FinialPlane == plane && r.FinialPoint == point;
  };
  struct Case {
    const char* name;
    std::function<void(Rows&)> breakIt;
    std::string want;
  };
  const Case cases[] = {
      {"fair table", [](Rows&) {}, ""},
      {"no rows FinialPlane 2, 4+ players",
       [&](Rows& r) { std::erase_if(r, [&](auto& x) { return inCategory(x, 1, 2, 0); }); },
       "dice table: no rows for FinialPlane=2 PlayerNum=1"},
      {"last weight short FinialPlane 2, fewer players",
       [&](Rows& r) {
         for (auto& x : r)
           if (inCategory(x, 2, 2, 0) && x.Weight == 10000) x.Weight = 9999;
       },
       "dice table: no row covers draws up to 9999 for FinialPlane=2 PlayerNum=2"},
      {"covering row seventh, one plane left, 4+ players",
       [&](Rows& r) {
         // The category keeps a row with weight 10000, but as its seventh. The expected refusal
         // shows that such a row does not count for a six-sided die. The insertion comes last
         // because it invalidates the iterator.
         auto at = std::find_if(r.begin(), r.end(), [&](auto& x) { return inCategory(x, 1, 1, 0); });
         at->Weight = 100;
         (at + 5)->Weight = 9000;
         r.insert(at + 6, scheme::SzItem{6, 10000, 1, 1, 1, 0});
       },
       "dice table: no row covers draws up to 9999 for FinialPlane=1 FinialArea=1 PlayerNum=1"},
      {"no rows one plane left, fewer players",
       [&](Rows& r) { std::erase_if(r, [&](auto& x) { return inCategory(x, 2, 1, 0); }); },
       "dice table: no rows for FinialPlane=1 FinialArea=1 PlayerNum=2"},
      {"no rows last plane near the goal",
       [&](Rows& r) { std::erase_if(r, [&](auto& x) { return x.FinialPoint == 6; }); },
       "dice table: no rows for FinialPlane=1 FinialArea=1 FinialPoint=6"},
      {"near-goal rows short",
       [&](Rows& r) {
         for (auto& x : r)
           if (x.FinialPoint == 6) x.Weight = std::min(x.Weight, 9000);
       },
       "dice table: no row covers draws up to 9999 for FinialPlane=1 FinialArea=1 FinialPoint=6"},
      {"deterministic die covers at once",
       [](Rows& r) {
         // The first row of each category now covers all draws, so equal weights behind it are
         // accepted.
         for (auto& x : r) x.Weight = 10000;
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rows = fairDice();
    c.breakIt(rows);
    EXPECT_EQ(scheme::CheckDiceRows(rows), c.want);
  }
}

TEST_F(SchemeTest, ShippedDiceTablePassesTheCheck) {
  CopyShipped("Sz");
  scheme::Sz sz;
  ASSERT_EQ(sz.LoadData(scheme::CheckDiceRows), "");
  // Compares values and row order, so a change to the shipped odds needs the same change in
  // fairDice.
  EXPECT_EQ(*sz.DataList(), fairDice());
}

}  // namespace
