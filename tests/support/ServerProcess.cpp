#include "ServerProcess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string szCsv(const std::vector<int>& points, const std::vector<int>& weights) {
  std::ostringstream o;
  o << "点数,权重,人数,最后一架,最后区域,最后点数\n"
       "INT,INT,INT,INT,INT,INT\n"
       "ds,weight,playerNum,finialPlane,finialArea,finialPoint\n"
       "Ds,Weight,PlayerNum,FinialPlane,FinialArea,FinialPoint\n";
  auto add = [&](int pn, int fp, int fa, int fpt) {
    for (size_t i = 0; i < points.size(); ++i)
      o << points[i] << "," << weights[i] << "," << pn << "," << fp << "," << fa << "," << fpt << "\n";
  };
  for (int p : {1, 2}) add(p, 2, 0, 0);
  for (int p : {1, 2}) add(p, 1, 1, 0);
  add(0, 1, 1, 6);
  return o.str();
}

}  // namespace

std::string SzCsvConstant(int point) { return szCsv({point}, {10000}); }
std::string SzCsvFair() { return szCsv({1, 2, 3, 4, 5, 6}, {1667, 3334, 5000, 6667, 8334, 10000}); }

const char* ServerBinary() {
  const char* chosen = std::getenv("VANTOR_TEST_SERVER");
  return chosen && *chosen ? chosen : VANTOR_BINARY;
}

ServerProcess::ServerProcess(ServerOptions opts) : opts_(std::move(opts)) {
  char tmpl[] = "/tmp/vantor-e2e-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  if (!opts_.binDir.empty()) {
    binDir_ = opts_.binDir;
    return;
  }
  binDir_ = root_ + "/Bin";
  fs::create_directories(binDir_ + "/Server");
  fs::create_directories(binDir_ + "/Config");
  fs::create_directories(binDir_ + "/Log");
  fs::copy(std::string(VANTOR_SOURCE_DIR) + "/Bin/Scp", binDir_ + "/Scp", fs::copy_options::recursive);
  if (!opts_.szCsv.empty()) std::ofstream(binDir_ + "/Scp/Sz.csv", std::ios::trunc) << opts_.szCsv;
  // Port 0: the server binds a port the system chooses and logs it (see
  // start), so two servers started at once never race for one port; the
  // operator listener too (GMPort 0, on loopback: see start).
  std::ofstream conf(binDir_ + "/Config/" + opts_.tag + ".conf");
  conf << "GameName = Vantor\nServerName = e2e\nDBHost = 127.0.0.1\nDBPort = 1\nDBUser = vantor\n"
       << "DBName = vantor\nGMPort = 0\nWEBPort = 127.0.0.1:0\nBaseURL = " << opts_.baseUrl << "\n";
  for (const auto& l : opts_.extraConfLines) conf << l << "\n";
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) stop(SIGKILL);
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void ServerProcess::start() {
  std::string out = root_ + "/stdout.txt";
  std::string err = root_ + "/stderr.txt";
  // A restart must not be taken for ready on the last run's lines.
  std::ofstream(out, std::ios::trunc);
  std::ofstream(err, std::ios::trunc);
  pid_ = fork();
  if (pid_ == 0) {
    // The server ends with the test process, however that ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (chdir((binDir_ + "/Server").c_str()) != 0) _exit(120);
    FILE* o = freopen(out.c_str(), "w", stdout);
    FILE* e = freopen(err.c_str(), "w", stderr);
    (void)o;
    (void)e;
    setenv("VANTOR_SECOND_MS", std::to_string(opts_.secondMs).c_str(), 1);
    setenv("VANTOR_WALLET_SECRET", opts_.walletSecret.c_str(), 1);
    setenv("VANTOR_GAME_ICON_URL", "https://example.invalid/icon.png", 1);
    setenv("VANTOR_GM_HOST", "127.0.0.1", 1);
    // At a 10 ms game second the idle close would come after 200 ms of wall
    // time, which a sanitizer build can spend on another connection while a
    // test's client waits its turn; the tests of that close set it themselves.
    setenv("VANTOR_IDLE_SECONDS", "100000", 1);
    // Two io threads even where the default is one, so that frames written
    // from another thread than the connection's are exercised (and seen by
    // the thread sanitizer).
    setenv("VANTOR_IO_THREADS", "2", 1);
    for (const auto& [k, v] : opts_.env) setenv(k.c_str(), v.c_str(), 1);
    std::string tagArg = "--tag=" + opts_.tag;
    execl(ServerBinary(), "Vantor", tagArg.c_str(), static_cast<char*>(nullptr));
    _exit(121);
  }
  if (!opts_.waitReady) return;
  if (!waitForLog("服务器启动完成")) throw std::runtime_error("server did not start: " + stderrText());
  webPort_ = boundWebPort();
  if (webPort_ <= 0) throw std::runtime_error("server logged no listening address: " + stderrText());
}

int ServerProcess::boundWebPort(int maxMs) const {
  // The listener logs the address it bound before the ready line.
  static const std::regex listening(R"(web server listening on \S+:(\d+)\n)");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  do {
    std::string err = stderrText();
    std::smatch m;
    if (std::regex_search(err, m, listening)) return std::stoi(m[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return 0;
}

int ServerProcess::gmPort() const {
  static const std::regex listening(R"(GMWeb server listening on \S+:(\d+)\n)");
  std::smatch m;
  const std::string err = stderrText();
  return std::regex_search(err, m, listening) ? std::stoi(m[1]) : 0;
}

void ServerProcess::signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

int ServerProcess::stop(int sig) {
  signal(sig);
  return wait();
}

int ServerProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // A sanitized server's report fails the test that ran it, however the
  // server ended and whether or not the test still asked anything of it.
  const std::string err = stderrText();
  for (const char* mark : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:"}) {
    const auto at = err.find(mark);
    if (at == std::string::npos) continue;
    ADD_FAILURE() << "the server's sanitizer reported:\n" << err.substr(at > 2000 ? at - 2000 : 0, 8000);
    break;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string ServerProcess::stderrText() const { return slurp(root_ + "/stderr.txt"); }
std::string ServerProcess::stdoutText() const { return slurp(root_ + "/stdout.txt"); }

namespace {

bool waitForText(const std::string& path, const std::string& needle, int maxMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (slurp(path).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

bool ServerProcess::waitForLog(const std::string& needle, int maxMs) const {
  return waitForText(root_ + "/stderr.txt", needle, maxMs);
}
bool ServerProcess::waitForStdout(const std::string& needle, int maxMs) const {
  return waitForText(root_ + "/stdout.txt", needle, maxMs);
}

bool ServerProcess::waitChargesAnswered(int maxMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  while (std::chrono::steady_clock::now() < deadline) {
    HttpReply r = HttpCall(gmPort(), "GET", "/metrics");
    if (r.body.find("\nvantor_wallet_charges_pending 0\n") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

HttpReply HttpCall(int port, const std::string& method, const std::string& target, const std::string& body) {
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.body() = body;
  if (!body.empty()) req.set(http::field::content_type, "application/json");
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  HttpReply r;
  r.status = res.result_int();
  for (const auto& f : res) r.headers[std::string(f.name_string())] = std::string(f.value());
  r.body = res.body();
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return r;
}

}  // namespace testing_support
