// A bare Beast WebSocket echo server: the ceiling for the heartbeat benchmark.
// Answers every binary message with the six bytes of a heartbeat answer, on
// as many io threads as the game server uses.
//
//   echo_server <port> <seconds>
#include <algorithm>
// Boost 1.74 asio needs <utility> before it under C++20.
// clang-format off
#include <utility>
#include <boost/asio.hpp>
// clang-format on
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

const std::string kAnswer("\x00\x00\x00\x02\x00\x40", 6);

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket&& s) : ws_(std::move(s)) {}
  void run() {
    net::dispatch(ws_.get_executor(), [self = shared_from_this()] {
      self->ws_.async_accept([self](beast::error_code ec) {
        if (!ec) self->read();
      });
    });
  }

 private:
  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->buf_.consume(self->buf_.size());
      self->queue_.push_back(kAnswer);
      if (self->queue_.size() == 1) self->write();
      self->read();
    });
  }
  void write() {
    ws_.binary(true);
    ws_.async_write(net::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->write();
    });
  }
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  std::deque<std::string> queue_;
};

void accept(net::io_context& io, tcp::acceptor& a) {
  a.async_accept(net::make_strand(io), [&io, &a](beast::error_code ec, tcp::socket s) {
    if (!ec) {
      s.set_option(tcp::no_delay(true));
      std::make_shared<Session>(std::move(s))->run();
    }
    accept(io, a);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int port = std::atoi(argv[1]);
  int seconds = std::min(std::atoi(argv[2]), 600);
  net::io_context io;
  tcp::acceptor a(io);
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  a.open(ep.protocol());
  a.set_option(net::socket_base::reuse_address(true));
  a.bind(ep);
  a.listen(net::socket_base::max_listen_connections);
  accept(io, a);
  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&] { io.run_for(std::chrono::seconds(seconds)); });
  for (auto& t : pool) t.join();
  return 0;
}
