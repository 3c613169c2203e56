#pragma once
// Runs the real Vantor binary in a throw-away Bin tree (own Config, Scp, Log)
// on a loopback port the system chooses, with a small game second.
#include <map>
#include <string>
#include <vector>

namespace testing_support {

// The server binary the tests run: VANTOR_TEST_SERVER when set (a build of
// the same sources with a sanitizer, say), else the one built beside them.
const char* ServerBinary();

struct ServerOptions {
  std::string tag = "dev";
  int secondMs = 10;
  std::string baseUrl = "http://127.0.0.1:1/";  // platform back end (a FakeBackend's baseUrl())
  std::string walletSecret = "test-secret-0123456789abcdefg";
  std::string szCsv;  // dice table text; empty: the shipped one
  std::vector<std::string> extraConfLines;
  std::map<std::string, std::string> env;
  bool waitReady = true;
  // Run in this existing Bin tree (another server's) instead of a new one;
  // the tree is then left as it is, and the fields above that write it
  // (tag's .conf, szCsv, extraConfLines, baseUrl) are not used.
  std::string binDir;
};

class ServerProcess {
 public:
  explicit ServerProcess(ServerOptions opts = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  void start();
  // Sends `sig` and waits for the exit; returns the exit status (or 128 + signal).
  int stop(int sig);
  // Sends `sig` and goes on.
  void signal(int sig) const;
  // Waits for the exit, however long it takes; returns as stop() does.
  int wait();
  // The port the server bound, read from its log (0 before start() has seen
  // it, i.e. always with waitReady false).
  int webPort() const { return webPort_; }
  // The operator listener's port, read from the log (0 when not logged).
  int gmPort() const;
  const std::string& binDir() const { return binDir_; }
  std::string stderrText() const;
  std::string stdoutText() const;
  // Waits until the standard error holds `needle` (bounded).
  bool waitForLog(const std::string& needle, int maxMs = 20000) const;
  // The same for standard output, which the server writes a moment after the
  // call that printed.
  bool waitForStdout(const std::string& needle, int maxMs = 20000) const;
  bool running() const { return pid_ > 0; }
  // Waits (bounded) until every fee charge the server made has been answered
  // by the platform and the answer has reached the game (its /metrics says
  // so); a test that needs the fees held before it acts waits here.
  bool waitChargesAnswered(int maxMs = 20000) const;
  int pid() const { return pid_; }

 private:
  // Waits (bounded) for the listener's "web server listening on" line and
  // returns its port; 0 when none came.
  int boundWebPort(int maxMs = 20000) const;

  ServerOptions opts_;
  std::string root_;
  std::string binDir_;
  int webPort_ = 0;
  int pid_ = -1;
};

// A small HTTP client for the /dev/ API.
struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};
HttpReply HttpCall(int port, const std::string& method, const std::string& target, const std::string& body = "");

// Dice tables as CSV text in the four-header-row layout.
std::string SzCsvConstant(int point);
std::string SzCsvFair();

}  // namespace testing_support
