// Heartbeat load client: holds N WebSocket connections to /ping and runs a
// closed loop on each (send a heartbeat frame, wait for the answer, repeat)
// for a fixed time. Prints round trips per second. Bounded in count and time.
//
//   ws_load <port> <connections> <seconds> [active-connections]
#include <atomic>
// Boost 1.74 asio needs <utility> before it under C++20.
// clang-format off
#include <utility>
#include <boost/asio.hpp>
// clang-format on
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

std::atomic<uint64_t> roundTrips{0};
std::atomic<int> connected{0};
std::atomic<int> failed{0};
std::atomic<bool> running{true};

const std::string kHeartbeat("\x00\x00\x00\x02\x00\x01", 6);

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(net::io_context& io, tcp::endpoint ep, bool active) : ws_(net::make_strand(io)), ep_(ep), active_(active) {}

  void start() {
    beast::get_lowest_layer(ws_).async_connect(ep_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->fail();
      beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true));
      self->ws_.async_handshake("127.0.0.1", "/ping", [self](beast::error_code ec2) {
        if (ec2) return self->fail();
        self->ws_.binary(true);
        ++connected;
        if (self->active_) self->loop();
      });
    });
  }

  void stop() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void fail() { ++failed; }

  void loop() {
    if (!running) return;
    ws_.async_write(net::buffer(kHeartbeat), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->ws_.async_read(self->buf_, [self](beast::error_code ec2, size_t) {
        if (ec2) return;
        self->buf_.consume(self->buf_.size());
        ++roundTrips;
        self->loop();
      });
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  tcp::endpoint ep_;
  bool active_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: ws_load <port> <connections> <seconds> [active]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  int n = std::min(std::atoi(argv[2]), 20000);
  int seconds = std::min(std::atoi(argv[3]), 120);
  int active = argc > 4 ? std::min(std::atoi(argv[4]), n) : n;
  net::io_context io;
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  std::vector<std::shared_ptr<Client>> clients;
  clients.reserve(n);
  auto guard = net::make_work_guard(io);
  std::thread t([&] { io.run(); });
  // Connect in batches so the listen backlog is not overrun.
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_shared<Client>(io, ep, false));
    if (i % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto& c : clients) net::post(io, [c] { c->start(); });
  auto connectDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (connected + failed < n && std::chrono::steady_clock::now() < connectDeadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::printf("connections held: %d (failed %d)\n", connected.load(), failed.load());
  // The active ones run the closed loop on fresh connections of their own.
  std::vector<std::shared_ptr<Client>> loops;
  for (int i = 0; i < active; ++i) {
    loops.push_back(std::make_shared<Client>(io, ep, true));
    net::post(io, [c = loops.back()] { c->start(); });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
  uint64_t before = roundTrips;
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  uint64_t after = roundTrips;
  double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  running = false;
  std::printf("round trips per second: %.0f\n", static_cast<double>(after - before) / dt);
  for (auto& c : clients) net::post(io, [c] { c->stop(); });
  for (auto& c : loops) net::post(io, [c] { c->stop(); });
  guard.reset();
  io.stop();
  t.join();
  return 0;
}
