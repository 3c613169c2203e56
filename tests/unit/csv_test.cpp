/*
 * Checks CSV reading at two levels: ParseCsv on text held in memory, and LoadCsvCfg on real files,
 * whose fourth record supplies the column names. The parser cases fix which texts are accepted and
 * which give no result. The loader cases fix how cells are keyed, how the key column is chosen,
 * and what a failure logs and reports. File tests share a fixture that gives each test its own
 * temporary directory and deletes it afterwards.
 */
#include "Base/Csv.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Base/Log/Log.h"
#include "LogCapture.h"

namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

using testing_support::LogCapture;

class CsvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template must be a writable string,
    // and the finished name is read back from that same string.
    std::string tmpl = (fs::temp_directory_path() / "vantor_csv_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    // Binary mode keeps "\r\n" and "\n" exactly as the test spelled them. The temporary stream
    // closes at the end of this statement, so the text is on disk before the path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  fs::path dir_;
};

struct ParseCase {
  const char* name;
  std::string text;
  // nullopt means the text is rejected. That differs from an empty Rows, which is the accepted
  // result for empty text.
  std::optional<Rows> want;
};

TEST(ParseCsv, FollowsTheQuotingRules) {
  const ParseCase cases[] = {
      {"quoted comma", "a,\"b,c\",d\n", Rows{{"a", "b,c", "d"}}},
      {"doubled quotes", "\"say \"\"hi\"\"\",x\n", Rows{{"say \"hi\"", "x"}}},
      {"line break in quotes", "\"l1\nl2\",x\ny,z\n", Rows{{"l1\nl2", "x"}, {"y", "z"}}},
      {"crlf", "a,b\r\nc,d\r\n", Rows{{"a", "b"}, {"c", "d"}}},
      {"crlf in quotes reads as lf", "\"l1\r\nl2\",x\r\n", Rows{{"l1\nl2", "x"}}},
      {"leading blanks stay", " a, b\n", Rows{{" a", " b"}}},
      {"empty line skipped", "a,b\n\nc,d\n", Rows{{"a", "b"}, {"c", "d"}}},
      {"no final line end", "a,b\nc,d", Rows{{"a", "b"}, {"c", "d"}}},
      {"trailing comma is an empty field", "a,\nb,c\n", Rows{{"a", ""}, {"b", "c"}}},
      {"empty text", "", Rows{}},
      {"one field more", "a,b\nc,d,e\n", std::nullopt},
      {"one field less", "a,b\nc\n", std::nullopt},
      {"bare quote", "a,b\"c\n", std::nullopt},
      {"unterminated quote", "a,\"b\n", std::nullopt},
      {"text after closing quote", "\"a\"b,c\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Base::ParseCsv(c.text), c.want);
  }
}

TEST(StrFirstToUpper, UpperCasesOnlyAnAsciiLowerFirstLetter) {
  // Only a first character in a-z changes. The last case starts with a multi-byte letter, which
  // has to come back byte for byte.
  const std::pair<std::string, std::string> cases[] = {
      {"finialPlane", "FinialPlane"}, {"Id", "Id"}, {"a", "A"}, {"", ""}, {"1a", "1a"}, {"_x", "_x"}, {"ébc", "ébc"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Base::StrFirstToUpper(in), want) << in;
}

TEST_F(CsvFileTest, FourRecordsGiveHeaderRowsAndNoData) {
  // Four records are the minimum and already load. The names come from the fourth, so "Id" finds
  // "INT" in the second record, and the fourth maps each name to itself.
  std::string path = Write("T.csv", "note,x\nINT,STRING\nmore,y\nId,Name\n");
  auto t = Base::LoadCsvCfg(path);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->FileName, path);
  EXPECT_EQ(t->Key, "Id");
  ASSERT_EQ(t->Records.size(), 4u);
  EXPECT_EQ(t->Records[1].Record.at("Id"), "INT");
  EXPECT_EQ(t->Records[3].Record.at("Name"), "Name");
}

TEST_F(CsvFileTest, MapsCellsByColumnNameAndTakesKeyFromFirstNonEmptyName) {
  // The first column name is empty, so the key falls to "Id". The quoted "1,5" stays one cell,
  // which keeps the data row at four cells to match the four names.
  std::string path = Write("T.csv",
                           "a,b,c,d\r\nINT,INT,INT,INT\r\nx,x,x,x\r\n,Id,Val,Val\r\n"
                           "skip,7,\"1,5\",last\r\n");
  auto t = Base::LoadCsvCfg(path);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Key, "Id");
  ASSERT_EQ(t->Records.size(), 5u);
  const auto& row = t->Records[4].Record;
  EXPECT_EQ(row.at(""), "skip");
  EXPECT_EQ(row.at("Id"), "7");
  EXPECT_EQ(row.at("Val"), "last");  // the rightmost of two same-named columns wins
  // Four cells leave three entries, under "", "Id" and "Val", because the two "Val" columns share
  // one.
  EXPECT_EQ(row.size(), 3u);
}

TEST_F(CsvFileTest, QuotedCommaIsOneCell) {
  auto t = Base::LoadCsvCfg(Write("T.csv", "a,b\nINT,STRING\nx,y\nId,Text\n1,\"x,y\"\n"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Records[4].Record.at("Text"), "x,y");
}

TEST_F(CsvFileTest, FailuresLogTheirLineAndGiveNone) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file at all
    const char* logged;
    const char* why;  // what the caller is told, naming the row
  };
  const Case cases[] = {
      {"missing file", std::nullopt, "open csv fail", "cannot open the file"},
      {"one field more", "a,b\nINT,INT\nx,y\nId,V\n1,2,3\n", "read csv fail",
       "row 5 (line 5): 3 cells where the first row has 2"},
      {"one field less", "a,b\nINT,INT\nx,y\nId,V\n1\n", "read csv fail",
       "row 5 (line 5): 1 cells where the first row has 2"},
      {"unterminated quote", "a,b\nINT,INT\nx,y\nId,V\n1,\"2\n", "read csv fail",
       "row 5 (line 5): a quoted cell is never closed"},
      {"line breaks in cells and blank lines", "a,b\n\"x\ny\",z\n\nINT,INT\nId,V\n1,2\nq\n", "read csv fail",
       "row 6 (line 8): 1 cells where the first row has 2"},
      {"three records", "a,b\nINT,INT\nId,V\n", "csv has fewer than four rows", "fewer than four rows"},
      {"empty file", "", "csv has fewer than four rows", "fewer than four rows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.text ? Write("F.csv", *c.text) : (dir_ / "absent.csv").string();
    LogCapture log;
    std::string why;
    EXPECT_FALSE(Base::LoadCsvCfg(path, &why));
    // Comparing the whole text, not a part of it, also proves that a failure logs a single line.
    // The capture is created anew for each case, so earlier cases add nothing.
    EXPECT_EQ(log.Text(), std::string(c.logged) + "\n");
    EXPECT_EQ(why, c.why);
  }
}

}  // namespace
