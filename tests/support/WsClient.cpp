/*
 * Joins a WebSocket that lives on one io thread to test threads that block for results. Incoming
 * messages go through readLoop, which splits off the header, counts the frame, queues it in inbox_
 * and wakes the waiting calls through cv_. Outgoing work goes through onIo, which posts it to the
 * io thread and waits for its completion. mu_ guards the inbox, the tallies and the close state,
 * while writeMu_ lets one write or close through at a time.
 */
#include "WsClient.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <functional>
#include <future>

#include "ClientFrames.h"

namespace testing_support {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// The stream is used by its io thread only: reads run there for good, and a
// write, close or drop from any other thread is handed to it and waited for.
// A Beast stream must not be read on one thread while written on another.
WsClient::WsClient(int port) : ws_(io_), work_(net::make_work_guard(io_)) {
  // Connecting and the handshake block here, before the io thread exists, so nothing else uses the
  // stream yet; a failure throws out of the constructor.
  beast::get_lowest_layer(ws_).connect(
      tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  ws_.handshake("127.0.0.1:" + std::to_string(port), "/ping");
  ws_.binary(true);
  // readLoop only queues the first read; run() then carries it out. The work guard keeps run()
  // going after the last read has failed, since a later onIo would otherwise wait forever.
  reader_ = std::thread([this] {
    readLoop();
    io_.run();
  });
}

// The order matters. The heartbeat thread sends through the io thread, so it ends first; drop also
// needs that thread and makes the pending read fail. Only then may the work guard go, which lets
// run() return and the join finish.
WsClient::~WsClient() {
  stopHeartbeat();
  drop();
  work_.reset();
  if (reader_.joinable()) reader_.join();
}

// The wait keeps the captured references alive, as they point into the caller's stack. Calling
// this on the io thread would deadlock, and `op` must call its argument exactly once, because a
// promise takes one value.
void WsClient::onIo(const std::function<void(std::function<void()>)>& op) {
  std::promise<void> done;
  net::post(io_, [&] { op([&] { done.set_value(); }); });
  done.get_future().wait();
}

void WsClient::readLoop() {
  ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
    if (ec) {
      std::lock_guard<std::mutex> lk(mu_);
      // Beast has answered the server's close frame; its code is kept.
      if (ec == websocket::error::closed) closeCode_ = static_cast<uint16_t>(ws_.reason().code);
      closed_ = true;
      cv_.notify_all();
      return;
    }
    std::string raw = beast::buffers_to_string(buf_.data());
    // Without this the next message would be appended to this one in the buffer.
    buf_.consume(buf_.size());
    Frame f;
    f.raw = raw;
    // The header is big-endian, four bytes of length and two of id: 00 00 00 0A 00 40 gives length
    // 10 and id 64. The length is stored as sent, not compared with the size. A shorter message is
    // still queued, with id 0 and only raw filled.
    if (raw.size() >= 6) {
      auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(raw[i])); };
      f.length = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
      f.id = static_cast<uint16_t>((b(4) << 8) | b(5));
      f.body = raw.substr(6);
    }
    std::lock_guard<std::mutex> lk(mu_);
    ++received_.frames[f.id];
    received_.bytes += raw.size();
    // Heartbeat answers are already in the tally at this point; they are only kept out of the
    // inbox.
    if (!(beating_ && f.id == 64)) {
      inbox_.push_back(std::move(f));
      cv_.notify_all();
    }
    // Asio does not run the handler inside async_read itself, so holding mu_ across this call
    // cannot lock it twice.
    readLoop();
  });
}

void WsClient::send(uint16_t id, const std::string& body) {
  const std::string frame = GameFrame(id, body);
  sendRaw(frame);
  std::lock_guard<std::mutex> lk(mu_);
  ++sent_.frames[id];
  sent_.bytes += frame.size();
}

void WsClient::stopHeartbeat() {
  // The exchange lets only one caller join, so the destructor may call this again after a test
  // has.
  if (beating_.exchange(false) && beater_.joinable()) beater_.join();
}

WsClient::Tally WsClient::sent() {
  std::lock_guard<std::mutex> lk(mu_);
  return sent_;
}

WsClient::Tally WsClient::received() {
  std::lock_guard<std::mutex> lk(mu_);
  return received_;
}

void WsClient::autoHeartbeat(int ms) {
  if (beating_.exchange(true)) return;
  beater_ = std::thread([this, ms] {
    while (beating_) {
      send(1);
      // Sleeping in steps of 5 ms lets stopHeartbeat return soon even when the interval is long.
      for (int waited = 0; waited < ms && beating_; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

void WsClient::sendRaw(const std::string& bytes) { write(bytes, true); }

void WsClient::sendText(const std::string& text) { write(text, false); }

void WsClient::write(const std::string& bytes, bool binary) {
  // Beast allows one write at a time, so the lock is held until this one completes. The binary
  // flag is set in the same step as the write, so no other message can change it in between. A
  // write error is dropped; the end of the connection shows through closed_.
  std::lock_guard<std::mutex> lk(writeMu_);
  onIo([&](std::function<void()> done) {
    ws_.binary(binary);
    ws_.async_write(net::buffer(bytes), [done](beast::error_code, size_t) { done(); });
  });
}

// Takes no writeMu_, so it can also break off a write that is stuck. The shutdown makes the
// pending read fail, which sets closed_.
void WsClient::drop() {
  onIo([&](std::function<void()> done) {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    if (sock.is_open()) sock.shutdown(tcp::socket::shutdown_both, ec);
    done();
  });
}

void WsClient::close() {
  std::lock_guard<std::mutex> lk(writeMu_);
  onIo([&](std::function<void()> done) {
    ws_.async_close(websocket::close_code::normal, [done](beast::error_code) { done(); });
  });
}

std::optional<Frame> WsClient::waitFor(uint16_t id, int maxMs) {
  std::unique_lock<std::mutex> lk(mu_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  for (;;) {
    // The inbox is searched before closed_ is looked at, so a frame that came before the close is
    // still found. With ids 5, 7, 9 queued, waiting for 7 leaves only 9.
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
      if (it->id == id) {
        Frame f = *it;
        inbox_.erase(inbox_.begin(), it + 1);
        return f;
      }
    }
    if (closed_) return std::nullopt;
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

// `match` runs with mu_ held, so it must not call the client's own methods that lock it. It sees
// the same frames again after each wake-up, so its answer should not depend on earlier calls.
std::optional<Frame> WsClient::waitMatching(const std::function<bool(const Frame&)>& match, int maxMs) {
  std::unique_lock<std::mutex> lk(mu_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  for (;;) {
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
      if (match(*it)) {
        Frame f = *it;
        inbox_.erase(it);
        return f;
      }
    }
    if (closed_) return std::nullopt;
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

// Frames queued before the connection ended are still handed out; nullopt means a timeout or an
// end with nothing left.
std::optional<Frame> WsClient::next(int maxMs) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!cv_.wait_for(lk, std::chrono::milliseconds(maxMs), [&] { return !inbox_.empty() || closed_; }))
    return std::nullopt;
  if (inbox_.empty()) return std::nullopt;
  Frame f = inbox_.front();
  inbox_.pop_front();
  return f;
}

std::optional<uint16_t> WsClient::closeCode() {
  std::lock_guard<std::mutex> lk(mu_);
  return closeCode_;
}

bool WsClient::waitClosed(int maxMs) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(maxMs), [&] { return closed_; });
}

std::vector<Frame> WsClient::pending() {
  std::lock_guard<std::mutex> lk(mu_);
  return {inbox_.begin(), inbox_.end()};
}

// A matching frame still queued from before the call also gives false, so take those out first.
bool WsClient::quietFor(uint16_t id, int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& f : inbox_)
    if (f.id == id) return false;
  return true;
}

}  // namespace testing_support
