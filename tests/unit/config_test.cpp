/*
 * Checks how configuration text turns into a ServerConf, how command-line arguments choose a tag,
 * and how the tag names the configuration file. The reader tests pass strings through a stream, so
 * no file is opened. Each text is read into a new ServerConf, so a field that no line sets shows
 * its default. Tables pair an input with its expected result, and a failure prints the input.
 */
#include "Base/Config.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// A null list is passed on as it is, for tests that do not ask for the unknown keys.
Common::ServerConf read(const std::string& text, std::vector<std::string>* unknown = nullptr) {
  std::istringstream in(text);
  Common::ServerConf c;
  Base::ReadConfigLines(in, c, unknown);
  return c;
}

TEST(ConfigReader, ValueRules) {
  struct Case {
    std::string line;
    std::function<bool(const Common::ServerConf&)> check;
  };
  // A line splits at its first equals sign, so a URL keeps its own. Spaces around the value, a
  // final carriage return and the quotes at both ends go, while inner quotes and tabs stay; a tab
  // before the equals sign makes the key a different one. A number with trailing letters gives 0,
  // and one out of range stops at the int64 limit.
  const std::vector<Case> cases = {
      {"DBName = \"vantor\"", [](auto& c) { return c.DBName == "vantor"; }},
      {"DBName=vantor", [](auto& c) { return c.DBName == "vantor"; }},
      {"DBName = \"\"a\"b\"\" ", [](auto& c) { return c.DBName == "a\"b"; }},
      {"DBPort = 3306", [](auto& c) { return c.DBPort == "3306"; }},
      {"GMPort = 80a", [](auto& c) { return c.GMPort == 0; }},
      {"GMPort = +8091", [](auto& c) { return c.GMPort == 8091; }},
      {"GMPort = -7", [](auto& c) { return c.GMPort == -7; }},
      {"GMPort = 99999999999999999999", [](auto& c) { return c.GMPort == INT64_MAX; }},
      {"GMPort = -99999999999999999999", [](auto& c) { return c.GMPort == INT64_MIN; }},
      {"Debug = yes", [](auto& c) { return !c.Debug; }},
      {"Debug = T", [](auto& c) { return c.Debug; }},
      {"Debug = True", [](auto& c) { return c.Debug; }},
      {"Debug = 1", [](auto& c) { return c.Debug; }},
      {"Debug = FALSE", [](auto& c) { return !c.Debug; }},
      {"BaseURL = http://h/?a=b", [](auto& c) { return c.BaseURL == "http://h/?a=b"; }},
      {"DBHost\t= h", [](auto& c) { return c.DBHost.empty(); }},
      {"DBHost = \th", [](auto& c) { return c.DBHost == "\th"; }},
      {"DBHost = h\r", [](auto& c) { return c.DBHost == "h"; }},
      {"dbhost = h", [](auto& c) { return c.DBHost.empty(); }},
      {"WEBPort = :8090", [](auto& c) { return c.WEBPort == ":8090"; }},
  };
  for (const auto& tc : cases) EXPECT_TRUE(tc.check(read(tc.line + "\n"))) << tc.line;
}

TEST(ConfigReader, LaterLinesWinAndOddLinesChangeNothing) {
  std::vector<std::string> unknown;
  auto c = read("# comment\n\nDBUser = a\nnot a setting\nDBUser = b\n# DBUser = c\nColour = red\n", &unknown);
  EXPECT_EQ(c.DBUser, "b");
  // A commented-out setting still contains an equals sign, so it is reported under the key "#
  // DBUser"; lines without one are not listed here.
  EXPECT_EQ(unknown, (std::vector<std::string>{"# DBUser", "Colour"}));
  auto empty = read("# only comments\n\n");
  EXPECT_TRUE(empty.DBUser.empty());
  EXPECT_EQ(empty.GMPort, 0);
  EXPECT_FALSE(empty.Debug);
}

TEST(ConfigReader, LinesWithTextButNoEqualsAreReportedByNumber) {
  std::istringstream in("# comment\n\n   \nDBUser = a\nDBPassword secret\n; note\n// note\nWEBPort :8090\r\n");
  Common::ServerConf c;
  std::vector<std::string> unknown;
  std::vector<size_t> lines;
  Base::ReadConfigLines(in, c, &unknown, &lines);
  // Numbers start at 1 and count blank and comment lines too: the password line is the fifth, the
  // port line the eighth.
  EXPECT_EQ(lines, (std::vector<size_t>{5, 8}));
  EXPECT_TRUE(unknown.empty());
  EXPECT_EQ(c.DBUser, "a");
  EXPECT_TRUE(c.DBPassword.empty());
}

TEST(ConfigReader, OverlongLineEndsReading) {
  // The lines before the long one keep their effect; the long one and the valid DBHost after it
  // have none.
  std::string text = "DBUser = a\nDBName = " + std::string(70000, 'x') + "\nDBHost = h\n";
  auto c = read(text);
  EXPECT_EQ(c.DBUser, "a");
  EXPECT_TRUE(c.DBName.empty());
  EXPECT_TRUE(c.DBHost.empty());
}

TEST(CommandLine, TagForms) {
  using O = Base::CommandLine::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string tag;
  };
  // Parsing ends at the first argument that is not a flag, so the -x after "extra" is no error.
  const std::vector<Case> cases = {
      {{}, O::Run, "dev"},
      {{"--tag=prod"}, O::Run, "prod"},
      {{"--tag", "prod"}, O::Run, "prod"},
      {{"-tag", "prod"}, O::Run, "prod"},
      {{"-tag=prod", "extra", "-x"}, O::Run, "prod"},
      {{"-h"}, O::Help, "dev"},
      {{"--help"}, O::Help, "dev"},
      {{"-port", "1"}, O::Error, "dev"},
      {{"-tag"}, O::Error, "dev"},
  };
  for (const auto& tc : cases) {
    auto cl = Base::ParseCommandLine(tc.args);
    EXPECT_EQ(cl.outcome, tc.outcome) << ::testing::PrintToString(tc.args);
    // The tag is compared just for runs; in the help and error rows it is not checked.
    if (tc.outcome == O::Run) {
      EXPECT_EQ(cl.tag, tc.tag);
    }
  }
  EXPECT_NE(Base::UsageText("Vantor").find("--tag=dev"), std::string::npos);
}

TEST(CommandLine, ConfigFileFollowsTag) {
  // The second argument, an address or an empty string, leaves the path as it is.
  EXPECT_EQ(Base::ConfigPath("dev", "10.1.2.3"), "../Config/dev.conf");
  EXPECT_EQ(Base::ConfigPath("x", ""), "../Config/x.conf");
}

}  // namespace
