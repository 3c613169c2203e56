#pragma once
// A game client for end-to-end tests: one WebSocket to /ping, frames out,
// and a reader thread that collects every frame the server sends.
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct Frame {
  uint16_t id = 0;
  std::string body;
  uint32_t length = 0;
  std::string raw;
};

class WsClient {
 public:
  explicit WsClient(int port);
  ~WsClient();

  void send(uint16_t id, const std::string& body = "");
  template <typename M>
  void send(uint16_t id, const M& m) {
    send(id, m.SerializeAsString());
  }
  void sendRaw(const std::string& bytes);
  void sendText(const std::string& text);
  // Closes the socket abruptly (no close frame).
  void drop();
  // A clean WebSocket close.
  void close();

  // Waits for the next frame with `id` (bounded), removing it and every frame
  // before it from the inbox. nullopt when none arrived in time.
  std::optional<Frame> waitFor(uint16_t id, int maxMs = 10000);
  template <typename M>
  std::optional<M> waitMessage(uint16_t id, int maxMs = 10000) {
    auto f = waitFor(id, maxMs);
    if (!f) return std::nullopt;
    M m;
    if (!m.ParseFromString(f->body)) return std::nullopt;
    return m;
  }
  // Waits (bounded) for a frame that `match` accepts and removes that frame
  // only; the frames before it stay.
  std::optional<Frame> waitMatching(const std::function<bool(const Frame&)>& match, int maxMs = 10000);
  // The next frame of any id.
  std::optional<Frame> next(int maxMs = 10000);
  // Every frame received so far and not yet taken.
  std::vector<Frame> pending();
  // Waits `ms` and reports whether any frame with `id` arrived meanwhile.
  bool quietFor(uint16_t id, int ms);
  bool closedByServer() const { return closed_; }
  // Waits (bounded) until the server has ended the connection; false when it
  // is still open after `maxMs`.
  bool waitClosed(int maxMs = 10000);
  // The code of the close frame the server sent; nullopt while open, or when
  // the connection ended without one.
  std::optional<uint16_t> closeCode();
  // Sends a heartbeat every `ms` like a real client, and keeps the answers out
  // of the inbox.
  void autoHeartbeat(int ms);
  // Stops those heartbeats; none is sent after it returns.
  void stopHeartbeat();

  // Frames sent with send() and frames received, each by id and in bytes.
  struct Tally {
    std::map<uint16_t, uint64_t> frames;
    uint64_t bytes = 0;
    bool operator==(const Tally&) const = default;
  };
  Tally sent();
  Tally received();

 private:
  void readLoop();
  void write(const std::string& bytes, bool binary);
  // Runs `op` on the io thread and waits until it calls its argument.
  void onIo(const std::function<void(std::function<void()>)>& op);

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::beast::flat_buffer buf_;
  std::thread reader_;
  std::thread beater_;
  std::atomic<bool> beating_{false};
  std::mutex mu_;
  std::mutex writeMu_;
  std::condition_variable cv_;
  std::deque<Frame> inbox_;
  bool closed_ = false;
  std::optional<uint16_t> closeCode_;  // under mu_
  Tally sent_, received_;  // under mu_
};

}  // namespace testing_support
