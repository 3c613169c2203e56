// One hostile client against the socket layer, one row per attack: what a
// well-behaved player (or the operator's liveness check) gets meanwhile, and
// what the attack cost the server in memory, against stated bounds (its CPU
// is printed, not bounded: how long work takes is for the benchmarks).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AbuseProbe.h"
#include "ClientFrames.h"
#include "MessageID.pb.h"
#include "ServerProcess.h"
#include "WsClient.h"

namespace {

using testing_support::BystanderHeartbeat;
using testing_support::GameFrame;
using testing_support::MaskedFrame;
using testing_support::MaskedHeader;
using testing_support::MemoryBoundsApply;
using testing_support::HttpCall;
using testing_support::ServerOptions;
using testing_support::ServerProcess;
using testing_support::UsageOf;

int dial(int port, int rcvBuf = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (rcvBuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A WebSocket on a plain socket, for clients that misbehave on purpose.
class RawWs {
 public:
  explicit RawWs(int port, int rcvBuf = 0) : fd_(dial(port, rcvBuf)) {
    if (fd_ < 0) return;
    const std::string up =
        "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!send(up)) return;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && wait(5000) && ::recv(fd_, &c, 1, 0) == 1) head += c;
    open_ = head.rfind("HTTP/1.1 101", 0) == 0;
  }
  ~RawWs() {
    if (fd_ >= 0) close(fd_);
  }
  RawWs(const RawWs&) = delete;
  RawWs& operator=(const RawWs&) = delete;

  bool open() const { return open_; }

  bool send(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads server frames until a close frame (its code), the end of the
  // stream (0), `maxMs` of silence or `frames` other frames in all
  // (nullopt). Other frames are counted.
  std::optional<uint16_t> closeCode(int maxMs = 10000, size_t frames = SIZE_MAX) {
    for (;;) {
      if (frames_ >= frames) return std::nullopt;
      while (buf_.size() >= 2) {
        const uint8_t op = static_cast<uint8_t>(buf_[0]) & 0x0f;
        uint64_t len = static_cast<uint8_t>(buf_[1]) & 0x7f;
        size_t pos = 2;
        if (len == 126) {
          if (buf_.size() < 4) break;
          len = (uint64_t{static_cast<uint8_t>(buf_[2])} << 8) | static_cast<uint8_t>(buf_[3]);
          pos = 4;
        } else if (len == 127) {
          if (buf_.size() < 10) break;
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(buf_[2 + i]);
          pos = 10;
        }
        if (buf_.size() < pos + len) break;
        if (op == 8)
          return len >= 2 ? static_cast<uint16_t>((static_cast<uint8_t>(buf_[pos]) << 8) |
                                                  static_cast<uint8_t>(buf_[pos + 1]))
                          : uint16_t{1005};
        ++frames_;
        buf_.erase(0, pos + len);
        if (frames_ >= frames) return std::nullopt;
      }
      if (!wait(maxMs)) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return uint16_t{0};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  size_t framesSeen() const { return frames_; }
  int fd() const { return fd_; }

 private:
  bool wait(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }

  int fd_;
  bool open_ = false;
  std::string buf_;
  size_t frames_ = 0;
};

// "closed 1008", "end of stream", "open".
std::string closeText(std::optional<uint16_t> code) {
  if (!code) return "open";
  if (*code == 0) return "end of stream";
  return "closed " + std::to_string(*code);
}

struct Outcome {
  std::string got;      // what the attacker and the bystander saw
  long peakRssKiB = 0;  // the server's RSS while the attack was on
};

struct Row {
  const char* name;
  std::map<std::string, std::string> env;
  std::function<Outcome(ServerProcess&)> attack;
  std::string want;
  long peakGrowthKiB;   // RSS while under attack, over the RSS before
  long afterGrowthKiB;  // RSS once the attacker left, over the RSS before
};

std::string heartbeatText(int port) { return BystanderHeartbeat(port, 20000) ? "heartbeat answered" : "no heartbeat"; }

// Client port full of connections that never finish their request line; the
// operator port still answers its liveness check.
Outcome slowloris(ServerProcess& s) {
  std::vector<int> held;
  for (int i = 0; i < 40; ++i) {
    const int fd = dial(s.webPort());
    if (fd >= 0) {
      ::send(fd, "GET /dev/ga", 11, MSG_NOSIGNAL);
      held.push_back(fd);
    }
  }
  // Every slot is taken once the next client is refused.
  int refused = 0;
  for (int i = 0; i < 100 && refused != 503; ++i) {
    refused = HttpCall(s.webPort(), "GET", "/nowhere").status;
    if (refused != 503) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int gm = s.gmPort();
  Outcome o;
  o.got = "client port " + std::to_string(refused) + ", healthz " + std::to_string(HttpCall(gm, "GET", "/healthz").status);
  o.peakRssKiB = UsageOf(s.pid()).rssKiB;
  for (int fd : held) close(fd);
  return o;
}

// Many connections each send most of a 1 MiB frame and stop: the budget
// closes the ones holding most (with 1008), the rest are kept.
Outcome halfSentFrames(ServerProcess& s) {
  std::vector<std::unique_ptr<RawWs>> att;
  const std::string part = MaskedHeader(0x82, 1 << 20) + std::string(768 << 10, 'x');
  for (int i = 0; i < 48; ++i) {
    att.push_back(std::make_unique<RawWs>(s.webPort()));
    att.back()->send(part);
  }
  EXPECT_TRUE(s.waitForLog("超出内存预算")) << s.stderrText();
  std::map<std::string, int> seen;
  for (auto& a : att) ++seen[closeText(a->closeCode(300))];
  Outcome o;
  o.peakRssKiB = UsageOf(s.pid()).rssKiB;
  // Most must go (48 x 768 KiB against 16 MiB), some are kept.
  const int cut = seen["closed 1008"];
  o.got = std::string(cut >= 24 ? "most closed 1008" : "too few closed: " + std::to_string(cut)) + ", " +
          (seen["open"] > 0 ? "some kept" : "none kept") + ", " + heartbeatText(s.webPort());
  att.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server sees them go
  return o;
}

// Pings sent as fast as the socket takes them, their pongs never read: the
// pongs stop at the connection's queue cap and the connection is closed.
Outcome pingsNeverRead(ServerProcess& s) {
  RawWs a(s.webPort(), 16 << 10);
  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += MaskedFrame(0x89, std::string(125, 'p'));
  long peak = 0;
  for (int i = 0; i < 400 && a.send(batch); ++i)  // 50 MB of pongs asked for
    if (i % 50 == 0) peak = std::max(peak, UsageOf(s.pid()).rssKiB);
  Outcome o;
  o.peakRssKiB = std::max(peak, UsageOf(s.pid()).rssKiB);
  o.got = closeText(a.closeCode()) + ", " + heartbeatText(s.webPort());
  return o;
}

// One client streams heartbeats without pause on the only io thread (and
// reads their answers, so it stays within its queue): thousands of frames
// in every read, each handled under the game lock. Other players are served
// while the stream goes on.
Outcome streaming(ServerProcess& s) {
  RawWs a(s.webPort());
  std::atomic<bool> stop{false}, ranOut{false}, cut{false};
  std::atomic<uint64_t> sent{0};
  std::string batch;
  for (int i = 0; i < 5000; ++i) batch += MaskedFrame(0x82, GameFrame(KvMessage::MSGID_Heartbeat_Push, ""));
  std::atomic<uint64_t> heard{0};
  std::thread reader([&] {
    char sink[65536];
    pollfd p{a.fd(), POLLIN, 0};
    while (!stop) {
      if (poll(&p, 1, 100) != 1) continue;
      const ssize_t n = ::recv(a.fd(), sink, sizeof sink, 0);
      if (n <= 0) return;
      heard += static_cast<uint64_t>(n);
    }
  });
  std::thread streamer([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stop && std::chrono::steady_clock::now() < until && sent < (uint64_t{32} << 30)) {
      if (!a.send(batch)) {
        cut = true;
        return;
      }
      sent += batch.size();
    }
    ranOut = !stop;
  });
  while (sent < (8u << 20) && !ranOut) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const uint64_t heardBefore = heard;
  int answered = 0;
  for (int i = 0; i < 5 && answered == i && !ranOut && !cut; ++i) answered += BystanderHeartbeat(s.webPort()) ? 1 : 0;
  const bool during = !ranOut && !cut;
  // The streamer is served too: its answers went on arriving meanwhile.
  const bool streamerServed = heard > heardBefore;
  Outcome o;
  o.peakRssKiB = UsageOf(s.pid()).rssKiB;
  stop = true;
  streamer.join();
  reader.join();
  o.got = std::to_string(answered) + " of 5 heartbeats answered" +
          (cut ? ", the stream cut off" : during ? " during the stream" : " after it") +
          (streamerServed ? ", the streamer served" : ", the streamer not served");
  std::cout << "[ streamed " << (sent >> 20) << " MiB, " << heard / 8 << " answers ]" << std::endl;
  return o;
}

// A 1 MiB message in 50-byte pieces, each on its own (a short pause after
// each, so that the server reads them one by one): assembled without
// recopying what came before, then answered.
Outcome fiftyBytePieces(ServerProcess& s) {
  RawWs a(s.webPort());
  const std::string msg = MaskedFrame(0x82, GameFrame(KvMessage::MSGID_Heartbeat_Push, std::string((1 << 20) - 64, 'h')));
  bool ok = true;
  for (size_t at = 0; at < msg.size() && ok; at += 50) {
    ok = a.send(msg.substr(at, 50));
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  Outcome o;
  o.peakRssKiB = UsageOf(s.pid()).rssKiB;
  // The answer to the heartbeat (and nothing closes).
  o.got = std::string(ok && !a.closeCode(10000, 1) && a.framesSeen() == 1 ? "answered" : "not answered") + ", " +
          heartbeatText(s.webPort());
  return o;
}

TEST(AbuseSocket, EachAttackIsContainedAndOthersAreServed) {
  const std::vector<Row> rows = {
      {"client-port slowloris vs /healthz",
       {{"VANTOR_MAX_CONNECTIONS", "30"}, {"VANTOR_IDLE_SECONDS", "600"}},
       slowloris,
       "client port 503, healthz 200",
       16 << 10,
       16 << 10},
      {"half-sent 1 MiB frames vs the memory budget",
       {{"VANTOR_BUFFER_BUDGET_BYTES", std::to_string(16 << 20)}, {"VANTOR_IDLE_SECONDS", "600"}},
       halfSentFrames,
       "most closed 1008, some kept, heartbeat answered",
       64 << 10,
       16 << 10},
      {"pings never read",
       {{"VANTOR_QUEUE_BYTES", std::to_string(1 << 20)}, {"VANTOR_IDLE_SECONDS", "600"}},
       pingsNeverRead,
       "closed 1008, heartbeat answered",
       32 << 10,
       16 << 10},
      {"one streaming client vs a bystander's heartbeat",
       {{"VANTOR_IO_THREADS", "1"}, {"VANTOR_IDLE_SECONDS", "600"}},
       streaming,
       "5 of 5 heartbeats answered during the stream, the streamer served",
       32 << 10,  // the log's queue fills with a line per frame: 65,536 lines at most
       32 << 10},
      {"1 MiB frame in 50-byte pieces",
       {{"VANTOR_IDLE_SECONDS", "600"}},
       fiftyBytePieces,
       "answered, heartbeat answered",
       16 << 10,
       16 << 10},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ServerOptions o;
    o.secondMs = 50;
    o.env = r.env;
    ServerProcess server(o);
    server.start();
    const auto before = UsageOf(server.pid());
    const Outcome out = r.attack(server);
    const auto after = UsageOf(server.pid());
    std::cout << "[ " << r.name << ": RSS " << before.rssKiB << " KiB, under attack " << out.peakRssKiB
              << " KiB, after " << after.rssKiB << " KiB; CPU " << (after.cpuSeconds - before.cpuSeconds)
              << " s ]" << std::endl;
    EXPECT_EQ(out.got, r.want);
    if (MemoryBoundsApply()) {
      EXPECT_LE(out.peakRssKiB - before.rssKiB, r.peakGrowthKiB);
      EXPECT_LE(after.rssKiB - before.rssKiB, r.afterGrowthKiB);
    }
    EXPECT_EQ(server.stop(SIGTERM), 0);
  }
}

// A stop while 50 clients never read: each has pongs queued behind a socket
// it keeps full. The stop still ends by itself with status 0, and a client
// that reads hears 1001.
TEST(AbuseSocket, AStopWithClientsThatNeverReadStillTellsTheOthers) {
  ServerOptions o;
  o.env = {{"VANTOR_IDLE_SECONDS", "600"}};
  ServerProcess server(o);
  server.start();
  std::string pings;
  for (int i = 0; i < 2000; ++i) pings += MaskedFrame(0x89, std::string(125, 'p'));  // 254 KB of pongs
  std::vector<std::unique_ptr<RawWs>> hogs;
  for (int i = 0; i < 50; ++i) {
    hogs.push_back(std::make_unique<RawWs>(server.webPort(), 4 << 10));
    ASSERT_TRUE(hogs.back()->open());
    ASSERT_TRUE(hogs.back()->send(pings));
  }
  testing_support::WsClient reader(server.webPort());
  reader.send(KvMessage::MSGID_Heartbeat_Push);
  ASSERT_TRUE(reader.waitFor(KvMessage::MSGID_Heartbeat_Push_Rsp));
  EXPECT_EQ(server.stop(SIGTERM), 0);
  EXPECT_TRUE(reader.waitClosed());
  EXPECT_EQ(reader.closeCode(), std::optional<uint16_t>(1001));
}

}  // namespace
