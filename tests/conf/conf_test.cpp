/*
 * Runs the conf binary as a child process inside a temporary project tree and compares its output
 * and the files it leaves with exact expectations. The fixture fills the tree from the real source
 * folders; a test then changes a table or the export script, calls Run, and reads the generated
 * files or compares snapshots taken before and after. Bad inputs share one parameterized test on
 * the same fixture. The last tests call conf::ExecCmd directly and need no tree.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ExecCmd.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a comparison with "" also holds for a
// missing file. Binary mode keeps line ends as they are.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file's content. The temporary stream closes at the end of the statement, so the
// text is written out before the next step runs.
void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Blank lines inside the text are kept and a final newline adds no entry: "a\n\nb\n" gives "a",
// "", "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// In name order, because the expected output lists the tables in that order. Rule.csv lies in the
// same folder but gets no such line.
const std::vector<std::string> kShipped = {"Item", "Level", "Role", "RoleLevel", "Sz"};

std::vector<std::string> skipped(const std::vector<std::string>& tables) {
  std::vector<std::string> out;
  for (const auto& t : tables) out.push_back("Scheme" + t + ".cpp已经存在, 忽略");
  return out;
}

// A file's bytes and write time.
struct Seen {
  std::string text;
  fs::file_time_type written;
  // Both members must match, so a file rewritten with the same bytes still counts as changed.
  bool operator==(const Seen&) const = default;
};

// A temporary copy of the project with the export script's folder beside it,
// as conf finds them from its own folder:
//   root/Tool/Bin/ConfigSplit.py, root/Game/Tools/conf, root/Game/Bin/Scp, root/Game/Server/Scheme
class ConfTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, which leaves root_ empty.
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
    std::string tmpl = (fs::temp_directory_path() / "vantor_conf_XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own buffer; afterwards tmpl
    // holds the real folder name.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    tool_ = root_ / "Game" / "Tools" / "conf";
    scp_ = root_ / "Game" / "Bin" / "Scp";
    scheme_ = root_ / "Game" / "Server" / "Scheme";
    for (const fs::path& d : {root_ / "Tool" / "Bin", tool_, scp_, scheme_}) fs::create_directories(d);
    // An empty script succeeds without printing, so by default the export step adds no lines to
    // the expected output.
    Script("");
    const fs::path src = VANTOR_SOURCE_DIR;
    for (const auto& e : fs::directory_iterator(src / "Bin" / "Scp")) fs::copy(e.path(), scp_ / e.path().filename());
    // Copying the existing loaders is what makes conf report the shipped tables as skipped.
    for (const auto& e : fs::directory_iterator(src / "Server" / "Scheme")) {
      fs::copy(e.path(), scheme_ / e.path().filename());
    }
  }
  void TearDown() override {
    // Also reached after a skip or a failed mkdtemp; the check keeps an empty path from going to
    // remove_all.
    if (!root_.empty()) fs::remove_all(root_);
  }

  void Script(const std::string& python) { writeFile(root_ / "Tool" / "Bin" / "ConfigSplit.py", python); }
  void Table(const std::string& file, const std::string& text) { writeFile(scp_ / file, text); }

  // Runs conf from its folder; returns its standard output.
  std::string Run() {
    // The cd matters because conf finds its folders by relative path. Both output files go
    // directly under root_, outside the folders Snapshot reads.
    const std::string cmd = "cd '" + tool_.string() + "' && '" VANTOR_CONF_BINARY "' >'" + (root_ / "out").string() +
                            "' 2>'" + (root_ / "err").string() + "'";
    int rc = std::system(cmd.c_str());
    // Every run must exit with 0 and leave standard error empty, those on bad input included: conf
    // reports its problems on standard output. EXPECT is used since ASSERT cannot return from a
    // function with a result.
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "conf ended with " << rc;
    EXPECT_EQ(readFile(root_ / "err"), "");
    return readFile(root_ / "out");
  }

  // Keyed by bare file name across both folders, so a name present in both would keep only the
  // entry from scheme_.
  std::map<std::string, Seen> Snapshot() const {
    std::map<std::string, Seen> out;
    for (const fs::path& dir : {scp_, scheme_}) {
      // One bad-input case removes the table folder, and iterating a missing directory would
      // throw.
      if (!fs::exists(dir)) continue;
      for (const auto& e : fs::directory_iterator(dir)) {
        out[e.path().filename().string()] = {readFile(e.path()), fs::last_write_time(e.path())};
      }
    }
    return out;
  }

  fs::path root_, tool_, scp_, scheme_;
};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::string> kHead = {"开始导出配置", "开始生成代码", "开始生成SchemeDef.h"};
// Four heading rows (note, types, note, column names), then one data row. The types INT, STRING
// and FLOAT are expected to become int32_t, std::string and double.
const std::string kShop =
    "商品,名字,价格\n"
    "INT,STRING,FLOAT\n"
    "note,,\n"
    "id,name,price\n"
    "1,sword,100\n";

TEST_F(ConfTree, ShippedTablesGiveTheCommittedIdentifiersAndASecondRunChangesNothing) {
  const auto expected = concat(concat(kHead, skipped(kShipped)), {"生成代码完成"});
  EXPECT_EQ(lines(Run()), expected);
  EXPECT_EQ(readFile(scheme_ / "SchemeDef.h"), readFile(fs::path(VANTOR_SOURCE_DIR) / "Server/Scheme/SchemeDef.h"));

  auto before = Snapshot();
  EXPECT_EQ(lines(Run()), expected);
  auto after = Snapshot();
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [name, seen] : before) {
    // Only the text is compared here, so a second run may write this file again as long as the
    // bytes stay the same. The other files must keep their write time too.
    if (name == "SchemeDef.h") {
      EXPECT_EQ(after[name].text, seen.text);
    } else {
      // If a file vanished, operator[] would add an empty entry, which then fails the comparison.
      EXPECT_EQ(after[name], seen) << name;
    }
  }
}

TEST_F(ConfTree, NewTableGetsAnIdentifierARegistrationAndALoader) {
  Table("Shop.csv", kShop);
  EXPECT_EQ(lines(Run()), concat(concat(kHead, skipped({"Item", "Level", "Role", "RoleLevel"})),
                                 {"开始生成SchemeShop.cpp", "SchemeSz.cpp已经存在, 忽略", "生成代码完成"}));
  const std::string def = readFile(scheme_ / "SchemeDef.h");
  // Identifiers follow name order, so Shop takes 5 and pushes Sz from 5 to 6 and ID_Max from 6 to
  // 7.
  EXPECT_NE(def.find("  ID_RoleLevel = 4,\n  ID_Shop = 5,\n  ID_Sz = 6,\n  ID_Max = 7,"), std::string::npos) << def;
  EXPECT_NE(def.find("#include \"Scheme/SchemeShop.h\"\n"), std::string::npos);
  EXPECT_NE(def.find("mgr->schemeList[ID_Shop] = std::make_unique<Shop>();"), std::string::npos);
  const std::string header = readFile(scheme_ / "SchemeShop.h");
  EXPECT_NE(header.find("struct ShopItem {\n  int32_t Id = 0;\n  std::string Name;\n  double Price = 0;\n};"),
            std::string::npos)
      << header;
  EXPECT_NE(header.find("class Shop final : public Scp {"), std::string::npos);
  // The first column, id, is the key, so the loader must refer to the field Id.
  EXPECT_NE(readFile(scheme_ / "SchemeShop.cpp").find("&ShopItem::Id, dataList"), std::string::npos);

  // Written once: the next run leaves the loader alone, even one edited by hand.
  writeFile(scheme_ / "SchemeShop.cpp", readFile(scheme_ / "SchemeShop.cpp") + "// edited\n");
  // Taken after the edit, so the edited loader is the baseline the next run must leave alone.
  auto before = Snapshot();
  EXPECT_EQ(lines(Run()),
            concat(concat(kHead, skipped({"Item", "Level", "Role", "RoleLevel", "Shop", "Sz"})), {"生成代码完成"}));
  EXPECT_EQ(Snapshot()["SchemeShop.cpp"], before["SchemeShop.cpp"]);
  EXPECT_EQ(Snapshot()["SchemeShop.h"], before["SchemeShop.h"]);
}

TEST_F(ConfTree, TableNameKeepsItsLastLetters) {
  // Items ends in a letter that also occurs in ".csv": trimming those characters one by one,
  // rather than the suffix, would give Item and clash with the shipped table.
  Table("Items.csv", kShop);
  const std::string out = Run();
  EXPECT_NE(out.find("开始生成SchemeItems.cpp\n"), std::string::npos) << out;
  const std::string def = readFile(scheme_ / "SchemeDef.h");
  EXPECT_NE(def.find("  ID_Item = 1,\n  ID_Items = 2,\n  ID_Level = 3,"), std::string::npos) << def;
  EXPECT_NE(readFile(scheme_ / "SchemeItems.h").find("struct ItemsItem {"), std::string::npos);
}

TEST_F(ConfTree, LowerCaseTypeStopsTheRunLeavingAnEmptyLoader) {
  Table("Shop.csv", "a,b\nint,STRING\nnote,\nid,name\n1,x\n");
  const std::string def = readFile(scheme_ / "SchemeDef.h");
  // The run ends at Shop, so Sz, next in name order, gets no line, and neither does the completion
  // message.
  EXPECT_EQ(lines(Run()), concat(concat(kHead, skipped({"Item", "Level", "Role", "RoleLevel"})),
                                 {"开始生成SchemeShop.cpp", "类型异常: int"}));
  ASSERT_TRUE(fs::exists(scheme_ / "SchemeShop.cpp"));
  EXPECT_EQ(fs::file_size(scheme_ / "SchemeShop.cpp"), 0u);
  EXPECT_FALSE(fs::exists(scheme_ / "SchemeShop.h"));
  // The identifiers name no table whose loader is missing, so the server still builds.
  EXPECT_EQ(readFile(scheme_ / "SchemeDef.h"), def);

  // The empty source is what the stopped run left, not a loader: fixing the table is enough.
  Table("Shop.csv", "a,b\nINT,STRING\nnote,\nid,name\n1,x\n");
  const std::string out = Run();
  EXPECT_NE(out.find("开始生成SchemeShop.cpp\n"), std::string::npos) << out;
  EXPECT_NE(out.find("生成代码完成"), std::string::npos) << out;
  EXPECT_NE(readFile(scheme_ / "SchemeShop.cpp").find("LoadKeyed<ShopItem>"), std::string::npos);
}

TEST_F(ConfTree, ScriptErrorsAreRelayedAfterItsOutputAndGenerationGoesOn) {
  // The script mixes its two streams and ends with status 3, to show that neither the interleaving
  // nor the failure stops the generation.
  Script(
      "import sys\n"
      "sys.stderr.write('err one\\n')\n"
      "sys.stderr.flush()\n"
      "print('out one', flush=True)\n"
      "sys.stderr.write('err two\\n')\n"
      "print('out two')\n"
      "sys.exit(3)\n");
  const auto out = lines(Run());
  // Each relayed line is followed by a blank one, and all standard output comes before any
  // standard error, whatever order the script wrote them in.
  const std::vector<std::string> relayed = {"开始导出配置", "out one", "",        "out two", "",
                                            "err one",      "",        "err two", "",        "开始生成代码"};
  ASSERT_GE(out.size(), relayed.size());
  EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + relayed.size()), relayed);
  EXPECT_EQ(out.back(), "生成代码完成");
}

// Bad input: one line naming the file and the problem, and nothing written
// that the server could not compile.
struct BadInput {
  // Becomes part of the test's name, so it must be unique among the cases and hold only letters,
  // digits and underscores.
  const char* name;
  std::function<void(const fs::path& root)> setup;  // given the tree's root
  std::string line;                                 // the last line of the output
};

// A failing case is named, not dumped as bytes.
void PrintTo(const BadInput& b, std::ostream* os) { *os << b.name; }

// ConfTree already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ConfBadInput : public ConfTree, public ::testing::WithParamInterface<BadInput> {};

TEST_P(ConfBadInput, StopsWithOneLineAndNothingThatBreaksTheBuild) {
  // The damage is done before the baseline is read, so the later comparisons show only what conf
  // itself changed.
  GetParam().setup(root_);
  const std::string def = readFile(scheme_ / "SchemeDef.h");
  const auto before = Snapshot();
  const auto out = lines(Run());
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), GetParam().line);
  EXPECT_EQ(std::count(out.begin(), out.end(), "生成代码完成"), 0);
  EXPECT_EQ(readFile(scheme_ / "SchemeDef.h"), def);
  // At most the empty source of the table that stopped the run is new.
  for (const auto& [name, seen] : Snapshot()) {
    if (!before.contains(name)) {
      EXPECT_EQ(seen.text, "") << name;
    }
  }
}

// Relative to Game/Tools/conf, where Run starts conf, and therefore the path its messages show.
const std::string kScp = "../../Bin/Scp/";

// The strings are captured by value because the setup runs long after this call has returned. The
// root comes as an argument, since the cases are built before any tree exists.
std::function<void(const fs::path&)> table(const std::string& file, const std::string& text) {
  return [file, text](const fs::path& root) { writeFile(root / "Game/Bin/Scp" / file, text); };
}

// Each case breaks one thing. Columns "id" and "Id" differ as text, but a field name starts with a
// capital, so both would fill Id. KeyNotInt puts name first because the first column is the key.
// Row numbers in messages count from 1 and include the four heading rows, so the first data row of
// Rule.csv is row 5.
std::vector<BadInput> badInputs() {
  return {
      {"MissingRule", [](const fs::path& root) { fs::remove(root / "Game/Bin/Scp/Rule.csv"); },
       kScp + "Rule.csv: missing"},
      {"MissingTableFolder", [](const fs::path& root) { fs::remove_all(root / "Game/Bin/Scp"); },
       "../../Bin/Scp: cannot list the table folder: No such file or directory"},
      {"ThreeRows", table("Shop.csv", "a,b\nINT,STRING\nid,name\n"),
       kScp + "Shop.csv: has 3 rows; a table needs at least four (note, types, note, column names)"},
      {"ColumnNotAnIdentifier", table("Shop.csv", "a,b\nINT,STRING\nnote,\nid,my name\n"),
       kScp + "Shop.csv: column \"my name\" is not a valid C++ identifier"},
      {"ColumnKeyword", table("Shop.csv", "a,b\nINT,STRING\nnote,\nid,class\n"),
       kScp + "Shop.csv: column \"class\" is a C++ keyword"},
      {"ColumnTwice", table("Shop.csv", "a,b\nINT,STRING\nnote,\nid,id\n"),
       kScp + "Shop.csv: column \"id\" appears twice"},
      {"ColumnsFillingOneField", table("Shop.csv", "a,b\nINT,STRING\nnote,\nid,Id\n"),
       kScp + "Shop.csv: columns \"id\" and \"Id\" both fill the field Id"},
      {"ByteOrderMark",
       table("Shop.csv",
             "\xEF\xBB\xBF"
             "a,b\nINT,STRING\nnote,\nid,name\n"),
       kScp + "Shop.csv: starts with a UTF-8 byte order mark, which would become part of its first cell; save it "
              "without one"},
      {"Crlf", table("Shop.csv", "a,b\r\nINT,STRING\r\nnote,\r\nid,name\r\n"),
       kScp + "Shop.csv: has CRLF line ends; save it with LF line ends"},
      {"KeyNotInt", table("Shop.csv", "a,b\nSTRING,INT\nnote,\nname,id\n"),
       kScp + "Shop.csv: key column \"name\" is STRING; the key column must be INT"},
      {"TableNameNotAnIdentifier", table("Shop-2.csv", "a\nINT\nnote\nid\n"),
       kScp + "Shop-2.csv: table name \"Shop-2\" is not a valid C++ identifier"},
      {"TableNameOfTheManager", table("Mgr.csv", "a\nINT\nnote\nid\n"),
       kScp + "Mgr.csv: table name \"Mgr\" is a name the table code uses already"},
      {"RuleIdNotANumber", table("Rule.csv", "a,b\nSTRING,INT\nnote,\nname,id\nSeats,four\n"),
       kScp + "Rule.csv: row 5: id \"four\" is not a 32-bit integer"},
      {"ScriptFolderMissing", [](const fs::path& root) { fs::remove_all(root / "Tool"); },
       "chdir ../../../Tool/Bin: No such file or directory"},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfBadInput, ::testing::ValuesIn(badInputs()),
                         [](const ::testing::TestParamInfo<BadInput>& info) { return info.param.name; });

// The relay on its own, with a shell as the child.
TEST(ExecCmd, DrainsBothStreamsAndPrintsOutputFirst) {
  // Megabytes to standard error before a word to standard output: a relay that
  // read standard output to its end first would wait on a child blocked writing.
  std::ostringstream out;
  // The child writes 500000 lines of 6 bytes, about 3 MB, far more than a pipe holds. The last
  // word on standard output has no newline, and the relay must still print it as a full line.
  ASSERT_TRUE(conf::ExecCmd("sh", {"-c", "yes error | head -n 500000 >&2; echo done; printf unfinished"}, out));
  const std::string text = out.str();
  const std::string head = "done\n\nunfinished\n\n";
  ASSERT_EQ(text.substr(0, head.size()), head);
  // Each error line grows from 6 to 7 bytes with its blank line, so the total is 18 + 3500000
  // bytes; a lost or split line would change it.
  EXPECT_EQ(text.size(), head.size() + 500000 * std::string("error\n\n").size());
  // The last 14 bytes are two relayed lines of 7 bytes, which shows the end of the stream arrived
  // whole.
  EXPECT_EQ(text.substr(text.size() - 14), "error\n\nerror\n\n");
}

TEST(ExecCmd, ProgramThatCannotStartFails) {
  std::ostringstream out;
  // A failed start is reported twice: by the false result and by one line in the caller's stream
  // giving the program and the system's reason.
  EXPECT_FALSE(conf::ExecCmd("vantor-no-such-program", {}, out));
  EXPECT_EQ(out.str(), "vantor-no-such-program: No such file or directory\n");
}

}  // namespace
