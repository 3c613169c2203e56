// The server process: start-up order, stop on signals, command line, tables.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <optional>
#include <sstream>

#include "MessageID.pb.h"
#include "ServerProcess.h"
#include "WsClient.h"

namespace {

using testing_support::ServerOptions;
using testing_support::ServerProcess;
using testing_support::WsClient;

// Positions of `lines` in `text`, each found after the previous one.
bool inOrder(const std::string& text, const std::vector<std::string>& lines, std::string* missing) {
  // `at` is the earliest position the next entry may start from. `missing` is written only on
  // failure, with the first entry that was not found after its predecessor.
  size_t at = 0;
  for (const auto& l : lines) {
    size_t p = text.find(l, at);
    if (p == std::string::npos) {
      *missing = l;
      return false;
    }
    // Resuming behind the match keeps one occurrence from serving two entries: "创建schemeMgr" is a
    // prefix of "创建schemeMgr done", so the log needs a second occurrence after the first.
    at = p + l.size();
  }
  return true;
}

// The parameter is the number of the signal that stops the server.
class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, StartsInOrderAndStopsCleanly) {
  ServerProcess server;
  server.start();
  WsClient open(server.webPort());
  // The answered heartbeat proves that the server is serving this connection before the signal is
  // sent, so the close code below belongs to an established WebSocket.
  open.send(KvMessage::MSGID_Heartbeat_Push);
  ASSERT_TRUE(open.waitFor(KvMessage::MSGID_Heartbeat_Push_Rsp));
  int status = server.stop(GetParam());
  EXPECT_EQ(status, 0);
  // An open WebSocket is told the server is going away.
  EXPECT_TRUE(open.waitClosed());
  EXPECT_EQ(open.closeCode(), std::optional<uint16_t>(1001));
  std::string err = server.stderrText(), missing;
  EXPECT_TRUE(
      inOrder(err,
              {"|INFO|", "系统初始化", "创建服务管理 Success", "============", "创建schemeMgr", "创建schemeMgr done",
               "创建logicMgr", "logicMgr done", "创建DB连接", "DB Ping Error:", "创建DB连接 done", "初始化web",
               "创建客户端连接管理", "服务器启动完成", "系统开始关闭", "服务器关闭"},
              &missing))
      << "missing or out of order: " << missing << "\n"
      << err;
  // Every line of the program's logger has the five fields, on standard error
  // and in the daily files. Standard error also carries the plain logger's
  // lines; nothing else is written there.
  const std::regex fields(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\|(DEBUG|INFO|WARNING|ERROR)\|[^|:]*:[^|:]*:\d+\|\d+\|)");
  const std::regex plain(R"(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d" level=\w+ msg=".*"$)");
  int programLines = 0;
  std::istringstream lines(err);
  for (std::string l; std::getline(lines, l);) {
    if (std::regex_search(l, plain)) continue;
    ++programLines;
    EXPECT_TRUE(std::regex_search(l, fields)) << l;
  }
  // Without a lower bound, an empty log would pass the loop above unchecked.
  EXPECT_GT(programLines, 10);
  const std::regex daily(R"((debug|info|warn|error)_\d{8}\.log)");
  int fileLines = 0;
  for (const auto& f : std::filesystem::directory_iterator(std::filesystem::path(server.binDir()) / "Log")) {
    // The whole name has to match, so info_20250101.log is read while info.log and the other logs
    // in the folder are not.
    if (f.is_symlink() || !std::regex_match(f.path().filename().string(), daily)) continue;
    std::ifstream in(f.path());
    for (std::string l; std::getline(in, l); ++fileLines)
      EXPECT_TRUE(std::regex_search(l, fields)) << f.path() << ": " << l;
  }
  // The sum over all the daily files has to exceed the count from standard error; an equal number
  // fails.
  EXPECT_GT(fileLines, programLines);
  // The daily files and their links.
  namespace fs = std::filesystem;
  for (const char* w : {"debug", "info", "warn", "error"}) {
    fs::path link = fs::path(server.binDir()) / "Log" / (std::string(w) + ".log");
    EXPECT_TRUE(fs::is_symlink(link)) << link;
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT));

TEST(CommandLine, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // -h: 0; an unknown option: 2; a configuration file that does not exist: non-zero.
  const std::vector<Case> cases = {{{"-h"}, 0}, {{"-port", "1"}, 2}, {{"--tag=missing"}, 1}};
  for (const auto& c : cases) {
    // The pointers borrow from `c.args`, which outlives the exec, and execv needs the closing null
    // pointer.
    std::vector<char*> argv{const_cast<char*>("Vantor")};
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      // The child leaves through _exit, so it never runs the test program's exit handlers. Codes
      // 97 to 99 differ from every expected status, so a failed set-up cannot pass as the server's
      // own result.
      if (chdir("/tmp") != 0) _exit(99);
      if (!freopen("/dev/null", "w", stderr) || !freopen("/dev/null", "w", stdout)) _exit(97);
      execv(testing_support::ServerBinary(), argv.data());
      _exit(98);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // WEXITSTATUS means something only after a normal exit; a child killed by a signal fails here.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), c.status) << ::testing::PrintToString(c.args);
  }
}

TEST(Tables, DiceTableThatDoesNotCoverTheDrawEndsStartUp) {
  ServerOptions o;
  o.waitReady = false;
  // The only data row has weight 5000, so draws from 5000 up to 9999 have no row.
  o.szCsv =
      "a,b,c,d,e,f\nINT,INT,INT,INT,INT,INT\nx,x,x,x,x,x\nDs,Weight,PlayerNum,FinialPlane,FinialArea,FinialPoint\n"
      "1,5000,1,2,0,0\n";
  ServerProcess server(o);
  server.start();
  EXPECT_TRUE(server.waitForLog("dice table"));
  EXPECT_NE(server.stop(0), 0);
  // Read after the stop, when the process can write no more.
  EXPECT_EQ(server.stderrText().find("服务器启动完成"), std::string::npos);
}

TEST(Tables, MissingTableEndsStartUp) {
  ServerOptions o;
  o.waitReady = false;
  ServerProcess server(o);
  // Removed between construction, which sets up the folder, and start, when the server loads its
  // tables.
  std::filesystem::remove(server.binDir() + "/Scp/Role.csv");
  server.start();
  EXPECT_TRUE(server.waitForLog("open csv fail"));
  EXPECT_NE(server.stop(0), 0);
}

}  // namespace
