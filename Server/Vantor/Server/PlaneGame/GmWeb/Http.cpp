#include "GmWeb/Http.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "Base/Log/Log.h"
#include "Base/Settings.h"
#include "GmWeb/DevGate.h"
#include "GmWeb/Frame.h"
#include "GmWeb/GmRoutes.h"
#include "GmWeb/Routes.h"
#include "GmWeb/WsFrames.h"
#include "Module/Away.h"
#include "Module/Game.h"
#include "Module/Model.h"

namespace GmWeb {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

std::mutex lock;

namespace {

constexpr size_t kMaxMessage = 1 << 20;    // far above the largest frame
constexpr size_t kMaxQueuedFrames = 8192;  // a client that stops reading is cut off
constexpr size_t kReadBuffer = 64 * 1024;  // per io thread
constexpr size_t kKeptWriteBuffer = 4096;  // per connection, between bursts
constexpr int kTurnFrames = 64;            // frames one read turn handles before yielding
// How long a connection the server closes waits for the peer's answer.
constexpr auto kCloseLinger = std::chrono::seconds(2);

std::atomic<uint64_t> nextConnId{1};

// Sockets accepted and not yet closed, HTTP and WebSocket alike. A slot is
// taken at accept and given back when the socket's session ends.
std::atomic<int64_t> openConnections{0};

// Bytes every WebSocket holds for frames in arrival and frames not yet sent.
std::atomic<int64_t> heldBytes{0};

// Every WebSocket session after its handshake, for the budget and the stop.
class WsSession;
std::mutex sessionsMutex;
WsSession* sessionsHead = nullptr;

struct ConnSlot {
  explicit ConnSlot(std::atomic<int64_t>* site) : site_(site) {
    ++openConnections;
    ++*site_;
  }
  ~ConnSlot() {
    --openConnections;
    --*site_;
  }
  std::atomic<int64_t>* site_;  // the listener's count; sites live as long as the process
  ConnSlot(const ConnSlot&) = delete;
  ConnSlot& operator=(const ConnSlot&) = delete;
};
using SlotPtr = std::shared_ptr<ConnSlot>;

void fail(beast::error_code ec, const char* what) {
  if (ec == net::error::operation_aborted || ec == websocket::error::closed || ec == http::error::end_of_stream) return;
  STD_INFO("%s: %s", what, ec.message());
}

void setCors(http::fields& f) {
  f.set("Access-Control-Allow-Origin", "*");
  f.set("Access-Control-Allow-Headers",
        "Content-Type, Content-Length, Authorization, Accept, X-Requested-With , "
        "yourHeaderFeild,access-control-allow-headers,access-control-allow-methods,"
        "access-control-allow-origin");
  f.set("Access-Control-Allow-Methods", "POST, GET, OPTIONS, DELETE, PUT,PATCH, HEAD");
  f.set("Access-Control-Expose-Headers",
        "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Content-Type");
  f.set("Access-Control-Allow-Credentials", "true");
}

void accessLog(int status, std::chrono::steady_clock::duration took, const std::string& client,
               const std::string& method, const std::string& path) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &tm);
  double us = std::chrono::duration<double, std::micro>(took).count();
  std::string line =
      fmt::format("[HTTP] {} | {} | {:>10.3f}µs | {:>15} | {:<7} \"{}\"\n", when, status, us, client, method,
                  Log::EscapeControls(path));
  Log::Stdout(std::move(line));
}

// ---------------------------------------------------------------------------
// The io threads. Each runs its own io_context, and a connection lives on one
// of them for good: its handlers never run concurrently and never need a
// strand, and a frame answered on the connection's own thread is written
// without a hand-off. Context 0 also runs the listeners, the game's timers
// and the workers' callbacks.
using Socket = net::basic_stream_socket<tcp, net::io_context::executor_type>;

net::io_context& ioContext() {
  static net::io_context io{1};
  return io;
}

std::vector<net::io_context*>& contexts() {
  static std::vector<net::io_context*> all{&ioContext()};
  return all;
}

// The context this thread runs (none on threads that are not io threads).
thread_local net::io_context* tIo = nullptr;

// Where the next accepted socket lives; only the listeners (context 0) ask.
net::io_context& nextContext() {
  static std::atomic<size_t> next{0};
  auto& all = contexts();
  return *all[next.fetch_add(1, std::memory_order_relaxed) % all.size()];
}

// One receive buffer per io thread: a connection's bytes are read and handled
// in one handler, so connections never need a buffer of their own while idle.
char* threadReadBuffer() {
  thread_local std::unique_ptr<char[]> buf(new char[kReadBuffer]);
  return buf.get();
}

// ---------------------------------------------------------------------------
// One WebSocket client. The handshake is Beast's; then the session reads and
// writes frames itself, on a non-blocking socket: it waits for the socket to
// become readable, reads what is there into its thread's buffer, handles
// every whole frame in it one after the other, and writes all the answers
// with one call. A frame that arrives in parts is kept until it is whole.
//
// A read turn handles at most one buffer of bytes and kTurnFrames frames;
// what is left waits behind the other connections of the thread, so that one
// client streaming frames cannot hold its io thread.
//
// The buffers a connection holds (a frame in arrival, a message in
// fragments, frames not yet sent) count against one budget for all
// connections; past it the connections holding the most are closed.
class WsSession final : public Conn, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Socket&& socket, std::string client, SlotPtr slot, std::string early)
      : sock_(std::move(socket)),
        idle_(sock_.get_executor()),
        io_(&sock_.get_executor().context()),
        reader_(kMaxMessage),
        carry_(std::move(early)),
        client_(std::move(client)),
        slot_(std::move(slot)),
        id_(nextConnId++) {}

  ~WsSession() override {
    unlink();
    heldBytes.fetch_sub(held_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }

  uint64_t Id() const override { return id_; }

  // The server ends the connection as policy (a newer connection of the
  // same user, or nothing names it any more).
  void Close() override { closeLater(ws::kPolicy, false); }

  // Frames leave in the order they were written, from whatever thread: a
  // frame written on another thread waits in the inbox, and while anything
  // waits there the connection's own thread queues behind it.
  void Write(std::string frame) override {
    if (tIo == io_ && !inboxUsed_.load(std::memory_order_acquire)) return enqueue(frame);
    {
      std::lock_guard<std::mutex> lk(inboxMutex_);
      inboxUsed_.store(true, std::memory_order_release);
      if (!inboxOver_) {
        if (inboxFrames_ >= kMaxQueuedFrames ||
            inbox_.size() + frame.size() > static_cast<size_t>(Base::settings().queueBytes))
          inboxOver_ = true;  // the drain closes the connection
        else {
          ws::AppendFrame(inbox_, ws::Op::Binary, frame);
          ++inboxFrames_;
        }
      }
      if (inboxDrainQueued_) return;
      inboxDrainQueued_ = true;
    }
    net::post(*io_, [self = shared_from_this()] { self->drainInbox(); });
  }

  void run(http::request<http::string_body> req, std::chrono::steady_clock::time_point began) {
    handshake_ = std::make_unique<websocket::stream<Socket&>>(sock_);
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = websocket::stream_base::none();
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    handshake_->set_option(opt);
    handshake_->set_option(websocket::stream_base::decorator([](websocket::response_type& res) { setCors(res); }));
    path_ = std::string(req.target());
    handshake_->async_accept(req,
                             [self = shared_from_this(), began](beast::error_code ec) { self->onAccept(ec, began); });
  }

  // Every session open now, for the budget and the stop.
  static std::vector<std::shared_ptr<WsSession>> All(bool onlyHolding) {
    std::vector<std::shared_ptr<WsSession>> all;
    std::lock_guard<std::mutex> lk(sessionsMutex);
    for (WsSession* s = sessionsHead; s; s = s->next_) {
      if (onlyHolding && (s->held_.load(std::memory_order_relaxed) == 0 || s->shed_)) continue;
      if (auto p = s->weak_from_this().lock()) all.push_back(std::move(p));
    }
    return all;
  }

  // Over the budget: the connections holding the most are closed, until
  // what they hold brings the total back under it.
  static void Shed() {
    static std::atomic<bool> busy{false};
    if (busy.exchange(true)) return;
    const int64_t budget = Base::settings().bufferBudgetBytes;
    int64_t over = heldBytes.load() - budget;
    if (over > 0) {
      auto all = All(true);
      std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->heldNow() > b->heldNow(); });
      int closing = 0;
      for (auto& s : all) {
        if (over <= 0) break;
        const int64_t h = s->heldNow();
        over -= h;
        s->shed_ = true;
        ++closing;
        STD_INFO("连接缓冲超出内存预算，断开连接 conn=%d bytes=%d", s->id_, h);
        s->closeLater(ws::kPolicy, true);
      }
      if (closing) LOG_WARN("连接缓冲共%d字节，超出内存预算%d字节，断开占用最多的%d个连接", heldBytes.load(), budget, closing);
    }
    busy = false;
  }

  // Closes with `code` on the connection's own thread.
  void closeLater(uint16_t code, bool dropUnsent) {
    net::post(*io_, [self = shared_from_this(), code, dropUnsent] { self->closeWith(code, dropUnsent); });
  }

 private:
  int64_t heldNow() const { return held_.load(std::memory_order_relaxed); }

  void link() {
    std::lock_guard<std::mutex> lk(sessionsMutex);
    next_ = sessionsHead;
    if (next_) next_->prev_ = this;
    sessionsHead = this;
    linked_ = true;
  }

  void unlink() {
    std::lock_guard<std::mutex> lk(sessionsMutex);
    if (!linked_) return;
    if (prev_) prev_->next_ = next_;
    else sessionsHead = next_;
    if (next_) next_->prev_ = prev_;
    linked_ = false;
  }

  void onAccept(beast::error_code ec, std::chrono::steady_clock::time_point began) {
    handshake_.reset();
    accessLog(ec ? 400 : 101, std::chrono::steady_clock::now() - began, client_, "GET", path_);
    if (ec) return fail(ec, "accept");
    STD_INFO("连接成功");
    link();
    beast::error_code ignored;
    sock_.non_blocking(true, ignored);
    armIdle();
    // Frames the client sent with its upgrade, or before now, are read at
    // once: the socket may not signal them again.
    if (!carry_.empty()) {
      heard_ = true;
      carriedFrames_ = true;
    }
    onReadable();
  }

  // A client that vanished without a close, or never says anything, would
  // hold its socket for good. Each period checks that something arrived in
  // it; a silent one is closed, and its player leaves as on a broken
  // connection. The check costs a flag per read, not a timer per frame.
  void armIdle() {
    const auto period = Base::GameSecond() * Base::settings().idleSeconds;
    idle_.expires_after(period);
    idle_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_ || self->closing_) return;
      if (self->heard_) {
        self->heard_ = false;
        self->armIdle();
        return;
      }
      STD_INFO("连接长时间无数据，断开连接 conn=%d", self->id_);
      self->closeWith(ws::kPolicy, false);
    });
  }

  void waitRead() {
    sock_.async_wait(Socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->onBroken();
      self->onReadable();
    });
  }

  // One read turn.
  void onReadable() {
    if (closed_) return onBroken();
    turnFrames_ = 0;
    if (carriedFrames_) {
      // Whole frames the last turn left, or bytes from the handshake.
      carriedFrames_ = false;
      if (!consume(nullptr, 0)) return afterFrames();
      if (carriedFrames_) return yieldTurn();
    }
    char* buf = threadReadBuffer();
    beast::error_code ec;
    const size_t n = sock_.read_some(net::buffer(buf, kReadBuffer), ec);
    if (ec && ec != net::error::would_block && ec != net::error::try_again) return onBroken();
    if (!ec) {
      heard_ = true;
      if (!consume(buf, n)) return afterFrames();
      // A full read may have left more in the socket, which will not signal
      // it again: the next turn reads on, after the other connections.
      if (carriedFrames_ || n == kReadBuffer) return yieldTurn();
    }
    flush();
    account();
    if (closed_) return onBroken();
    waitRead();
  }

  void yieldTurn() {
    flush();
    account();
    if (closed_) return onBroken();
    carriedFrames_ = carriedFrames_ || carry_.size() > carryOff_;
    net::post(*io_, [self = shared_from_this()] { self->onReadable(); });
  }

  // After the frames of a read ended the session's reading: the close frame
  // goes out, and the socket is closed when the peer ends its side (or the
  // linger runs out).
  void afterFrames() {
    flush();
    account();
    if (closed_) return onBroken();
    if (closing_) waitDrain();
  }

  // Handles the whole frames of what is carried and then `data`; keeps the
  // part of a frame that is not whole yet, appending to it (never recopying
  // it) as the rest arrives. Frames a turn leaves are taken from an offset
  // into the carried bytes, which are moved down only when new bytes come.
  // False when reading stops (closed, closing).
  bool consume(char* data, size_t size) {
    if (closed_ || closing_) return false;
    if (carry_.size() == carryOff_) {
      dropCarry();
      const size_t used = handleFrames(data, size);
      if (closed_ || closing_) return false;
      if (used < size) carry_.assign(data + used, size - used);
      return true;
    }
    if (size) {
      if (carryOff_) {
        carry_.erase(0, carryOff_);
        carryOff_ = 0;
      }
      carry_.append(data, size);
    }
    // A handler may close the connection, which frees carry_.
    std::string whole;
    whole.swap(carry_);
    const size_t used = handleFrames(whole.data() + carryOff_, whole.size() - carryOff_);
    if (closed_ || closing_) return false;
    carryOff_ += used;
    if (carryOff_ == whole.size()) {
      carryOff_ = 0;
      return true;  // the buffer goes
    }
    if (carryOff_ == 0 && whole.capacity() > kKeptWriteBuffer && whole.capacity() > 4 * whole.size())
      whole.shrink_to_fit();
    carry_.swap(whole);
    return true;
  }

  void dropCarry() {
    std::string().swap(carry_);
    carryOff_ = 0;
  }

  // Handles whole frames from the front of `data`, at most what is left of
  // the turn's frames; returns the bytes used.
  size_t handleFrames(char* data, size_t size) {
    size_t off = 0;
    inRead_ = true;
    while (off < size && !closed_ && !closing_) {
      if (turnFrames_ >= kTurnFrames) {
        carriedFrames_ = true;
        break;
      }
      size_t used = 0;
      const ws::Reader::Event ev = reader_.Next(data + off, size - off, used);
      if (ev.kind == ws::Reader::Event::More) break;
      off += used;
      ++turnFrames_;
      switch (ev.kind) {
        case ws::Reader::Event::Message:
          if (ev.binary && !Dispatch(shared_from_this(), ev.payload)) {
            // The player is left to the sweeper.
            left_ = true;
            closeWith(ws::kInternal, false);
          }
          break;
        case ws::Reader::Event::Ping:
          // Answered through the same caps as every frame.
          queueFrame(ws::Op::Pong, ev.payload);
          break;
        case ws::Reader::Event::Close:
        case ws::Reader::Event::Fail:
          closeWith(ev.code, false);
          break;
        default:
          break;
      }
    }
    inRead_ = false;
    return off;
  }

  // The server ends the connection: a close frame with `code` goes out
  // after the frames queued before it (a connection over a cap keeps only
  // the rest of the frame being written), the player leaves, and the socket
  // is closed when the peer ends its side or after the linger. What the
  // peer sends meanwhile is read and dropped.
  void closeWith(uint16_t code, bool dropUnsent) {
    if (closed_ || closing_) return;
    closing_ = true;
    dropCarry();
    carriedFrames_ = false;
    reader_.Reset();
    if (dropUnsent) {
      out_.resize(headLeft_);
      out_.shrink_to_fit();
      outFrames_ = 0;
    }
    ws::AppendClose(out_, code);
    idle_.expires_after(kCloseLinger);
    idle_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->closeNow();
    });
    // The caller may hold the game lock.
    if (!left_) net::post(*io_, [self = shared_from_this()] { self->leave(); });
    if (!inRead_) flush();
    account();
  }

  // Reads and drops what the peer still sends until it ends its side.
  void waitDrain() {
    if (closed_) return;
    sock_.async_wait(Socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return self->closeNow();
      char* buf = threadReadBuffer();
      for (int reads = 0; reads < 16; ++reads) {
        beast::error_code rec;
        const size_t n = self->sock_.read_some(net::buffer(buf, kReadBuffer), rec);
        if (rec == net::error::would_block || rec == net::error::try_again) break;
        if (rec) return self->closeNow();
        if (n < kReadBuffer) break;
      }
      self->waitDrain();
    });
  }

  // The peer closed, reset or vanished: its player leaves once, and the
  // socket is released.
  void onBroken() {
    leave();
    // The registries may still name this connection until the sweeper runs;
    // the socket itself is released now.
    closeNow();
  }

  void leave() {
    if (left_) return;
    left_ = true;
    ConnPtr self = shared_from_this();
    std::lock_guard<std::mutex> game(Module::GameMutex());
    if (Module::Stopping()) {
      // Leaving now would act on games the stop has already refunded.
    } else if (auto player = Module::PlayerOf(self)) {
      // Within the reconnection window the player keeps its place instead.
      if (Module::Away::Begin(player, self)) return;
      std::lock_guard<std::mutex> lk(lock);
      if (player->Status != Module::StIdle) OnDisconnect(player, self);
    } else {
      Module::ForgetConnection(self);
    }
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    idle_.cancel();
    beast::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
    std::string().swap(out_);
    dropCarry();
    reader_.Reset();
    headLeft_ = 0;
    account();
    unlink();
  }

  // Frames written on other threads, in their order, join the queue.
  void drainInbox() {
    std::string got;
    size_t frames = 0;
    bool over = false;
    {
      std::lock_guard<std::mutex> lk(inboxMutex_);
      got.swap(inbox_);
      frames = inboxFrames_;
      over = inboxOver_;
      inboxFrames_ = 0;
      inboxOver_ = false;
      inboxDrainQueued_ = false;
      inboxUsed_.store(false, std::memory_order_release);
    }
    if (closed_ || closing_ || writeDead_) return;
    if (over || !fits(got.size(), frames)) return queueFull();
    if (out_.empty()) out_.swap(got);
    else out_.append(got);
    outFrames_ += frames;
    scheduleFlush();
    account();
  }

  bool fits(size_t bytes, size_t frames) const {
    return outFrames_ + frames <= kMaxQueuedFrames &&
           out_.size() + bytes <= static_cast<size_t>(Base::settings().queueBytes);
  }

  void queueFull() {
    STD_INFO("连接写队列已满，断开连接 conn=%d", id_);
    closeWith(ws::kPolicy, true);
  }

  // Takes one frame for writing, within the connection's caps.
  void queueFrame(ws::Op op, std::string_view payload) {
    if (closed_ || closing_ || writeDead_) return;
    if (!fits(payload.size(), 1)) return queueFull();
    ws::AppendFrame(out_, op, payload);
    ++outFrames_;
  }

  // Takes one game frame for writing. On the connection's own thread the
  // frame is written when the current read is handled, or by a flush queued
  // behind the current handler, so that frames sent together leave together.
  void enqueue(const std::string& frame) {
    queueFrame(ws::Op::Binary, frame);
    if (closing_) return;
    scheduleFlush();
    account();
  }

  void scheduleFlush() {
    if (inRead_ || flushQueued_ || writeWaiting_ || out_.empty()) return;
    flushQueued_ = true;
    net::post(*io_, [self = shared_from_this()] {
      self->flushQueued_ = false;
      self->flush();
      self->account();
    });
  }

  // Writes what is queued without waiting; the rest goes when the socket
  // can take it.
  void flush() {
    if (writeWaiting_ || out_.empty() || closed_ || writeDead_) return;
    beast::error_code ec;
    const size_t n = sock_.write_some(net::buffer(out_), ec);
    if (ec && ec != net::error::would_block && ec != net::error::try_again) return writeFailed();
    written(n);
    if (!out_.empty()) {
      writeWaiting_ = true;
      sock_.async_wait(Socket::wait_write, [self = shared_from_this()](beast::error_code wec) {
        self->writeWaiting_ = false;
        if (wec) {
          if (!self->closed_) self->writeFailed();
          return;
        }
        self->flush();
        self->account();
      });
      return;
    }
    outFrames_ = 0;
    // A burst of frames leaves no large buffer behind on an idle connection.
    if (out_.capacity() > kKeptWriteBuffer) std::string().swap(out_);
    if (closing_) {
      beast::error_code ignored;
      sock_.shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  // `n` bytes of the queue went out; keeps count of the frames still
  // unsent (the cap counts them, not the frames since the queue was last
  // empty) and of where the frame being written ends, so that a cut-off
  // connection can finish that frame before its close frame.
  void written(size_t n) {
    if (n < headLeft_) {
      headLeft_ -= n;
    } else {
      size_t pos = headLeft_;
      if (headLeft_ && outFrames_) --outFrames_;
      while (pos < n) {
        pos += ws::ServerFrameSize(std::string_view(out_).substr(pos));
        if (pos <= n && outFrames_) --outFrames_;
      }
      headLeft_ = pos - n;
    }
    out_.erase(0, n);
  }

  void writeFailed() {
    std::string().swap(out_);
    outFrames_ = 0;
    headLeft_ = 0;
    account();
    if (writeDead_) return;
    writeDead_ = true;
    OnWriteFailed(shared_from_this());
  }

  // Brings this connection's share of the buffer budget up to date.
  void account() {
    auto heap = [](const std::string& s) -> int64_t { return s.capacity() > 15 ? static_cast<int64_t>(s.capacity()) : 0; };
    const int64_t now = heap(carry_) + heap(out_) + static_cast<int64_t>(reader_.Held());
    const int64_t was = held_.load(std::memory_order_relaxed);
    if (now == was) return;
    held_.store(now, std::memory_order_relaxed);
    const int64_t total = heldBytes.fetch_add(now - was, std::memory_order_relaxed) + (now - was);
    if (now > was && total > Base::settings().bufferBudgetBytes) Shed();
  }

  Socket sock_;
  net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>,
                            net::io_context::executor_type>
      idle_;  // silence, then the linger of a close
  net::io_context* io_;
  std::unique_ptr<websocket::stream<Socket&>> handshake_;  // during the handshake only
  ws::Reader reader_;
  std::string carry_;    // the first part of a frame not yet whole, or frames the last turn left
  size_t carryOff_ = 0;  // where in carry_ they begin
  std::string out_;    // frames not yet written
  size_t outFrames_ = 0;
  size_t headLeft_ = 0;  // bytes of out_ that finish the frame being written
  int turnFrames_ = 0;
  std::atomic<int64_t> held_{0};  // this connection's share of heldBytes
  // Frames written on other threads, not yet queued.
  std::mutex inboxMutex_;
  std::string inbox_;
  size_t inboxFrames_ = 0;
  bool inboxOver_ = false;
  bool inboxDrainQueued_ = false;
  std::atomic<bool> inboxUsed_{false};
  bool carriedFrames_ = false;
  bool inRead_ = false;
  bool flushQueued_ = false;
  bool writeWaiting_ = false;
  bool writeDead_ = false;
  bool closing_ = false;
  bool closed_ = false;
  bool left_ = false;
  bool heard_ = false;
  std::atomic<bool> shed_{false};  // chosen by the budget
  bool linked_ = false;
  WsSession* prev_ = nullptr;
  WsSession* next_ = nullptr;
  std::string client_;
  SlotPtr slot_;
  std::string path_;
  uint64_t id_;
};

// ---------------------------------------------------------------------------
// One HTTP connection: requests one after the other; /ping upgrades where
// the site says so.
class HttpSession final : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Socket&& socket, std::shared_ptr<const Site> site, SlotPtr slot)
      : stream_(std::move(socket)), site_(std::move(site)), slot_(std::move(slot)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    client_ = ec ? std::string("-") : ep.address().to_string();
  }

  void run() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->doRead(); });
  }

 private:
  void doRead() {
    parser_.emplace();
    parser_->body_limit(kMaxMessage);
    stream_.expires_after(std::chrono::seconds(60));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    // A request over a limit is told which, before the connection closes.
    if (ec == http::error::header_limit)
      return refuse(http::status::request_header_fields_too_large, "request header fields too large\n");
    if (ec == http::error::body_limit) return refuse(http::status::payload_too_large, "payload too large\n");
    if (ec) {
      fail(ec, "http read");
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    auto began = std::chrono::steady_clock::now();
    http::request<http::string_body> req = parser_->release();
    std::string path(req.target());
    if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
    // Every GET of /ping belongs to the WebSocket layer, which answers a
    // request that is no valid upgrade with its own error status.
    if (site_->upgradesPing && req.method() == http::verb::get && path == "/ping") {
      stream_.expires_never();
      // Bytes after the request belong to the WebSocket.
      std::string early = beast::buffers_to_string(buffer_.data());
      std::make_shared<WsSession>(stream_.release_socket(), client_, slot_, std::move(early))
          ->run(std::move(req), began);
      return;
    }
    // The /dev/ API passes its gate first; a route may answer later, from
    // another thread: the answer comes back to this connection's thread.
    if (IsDevPath(path)) {
      ServeDev(req, path, client_, site_->operatorSite ? DevSite::Operator : DevSite::Client,
               [self = shared_from_this(), keepAlive = req.keep_alive(), method = std::string(req.method_string()),
                path, began](http::response<http::string_body> res) mutable {
                 net::dispatch(self->stream_.get_executor(), [self, res = std::move(res), keepAlive,
                                                              method = std::move(method), path = std::move(path),
                                                              began]() mutable {
                   self->reply(std::move(res), keepAlive, method, path, began);
                 });
               });
      return;
    }
    http::response<http::string_body> res = site_->route ? site_->route(req, path) : Route(req, path);
    res.version(req.version());
    reply(std::move(res), req.keep_alive(), std::string(req.method_string()), path, began);
  }

  void reply(http::response<http::string_body> answer, bool keepAlive, const std::string& method,
             const std::string& path, std::chrono::steady_clock::time_point began) {
    auto res = std::make_shared<http::response<http::string_body>>(std::move(answer));
    res->keep_alive(keepAlive);
    res->prepare_payload();
    if (method == "HEAD" && !res->body().empty()) {
      // The length of what a GET would get, and no body.
      const auto length = res->body().size();
      res->body().clear();
      res->content_length(length);
    }
    if (site_->accessLog)
      accessLog(res->result_int(), std::chrono::steady_clock::now() - began, client_, method, path);
    // An answer that waited for its worker gets the whole write time.
    stream_.expires_after(std::chrono::seconds(60));
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec) return fail(ec, "http write");
      if (res->need_eof()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->doRead();
    });
  }

  // Answers `status` and closes: the answer goes out, then what the client
  // still sends is read and dropped for a short while, so that closing with
  // unread bytes does not reset the connection before the answer is read.
  void refuse(http::status status, const char* text) {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, "text/plain");
    res->body() = text;
    res->keep_alive(false);
    res->prepare_payload();
    if (site_->accessLog) {
      const auto& head = parser_->get();
      accessLog(res->result_int(), std::chrono::steady_clock::duration::zero(), client_,
                std::string(head.method_string()), std::string(head.target()));
    }
    buffer_.consume(buffer_.size());
    stream_.expires_after(std::chrono::seconds(5));
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec) return fail(ec, "http write");
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      self->drainRefused(0);
    });
  }

  void drainRefused(size_t drained) {
    if (drained > 2 * kMaxMessage) return;  // enough: the socket closes
    auto sink = std::make_shared<std::array<char, 4096>>();
    stream_.async_read_some(net::buffer(*sink), [self = shared_from_this(), sink, drained](beast::error_code ec,
                                                                                          size_t n) {
      if (ec) return;
      self->drainRefused(drained + n);
    });
  }

  // Cors first, then the route table; a fault ends this request only.
  http::response<http::string_body> Route(const http::request<http::string_body>& req, const std::string& path) {
    http::response<http::string_body> res;
    setCors(res);
    if (req.method() == http::verb::options) {
      res.result(http::status::no_content);
      return res;
    }
    try {
      if (const RouteHandler* h = FindRoute(std::string(req.method_string()), path)) {
        RouteReply reply = (*h)(req);
        res.result(reply.status);
        res.set(http::field::content_type, reply.contentType);
        res.body() = std::move(reply.body);
        return res;
      }
      res.result(http::status::not_found);
      res.set(http::field::content_type, "text/plain");
      res.body() = "404 page not found";
    } catch (const std::exception& e) {
      LOG_ERROR("http handler fault %s %s: %s", std::string(req.method_string()), path, e.what());
      res.result(http::status::internal_server_error);
      res.body().clear();
    }
    return res;
  }

  beast::basic_stream<tcp, net::io_context::executor_type> stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string client_;
  std::shared_ptr<const Site> site_;
  SlotPtr slot_;
};

class Listener final : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& io, std::shared_ptr<const Site> site) : acceptor_(io), site_(std::move(site)), pause_(io) {}

  enum Family { AsIs, DualStack };

  // The port bound, 0 when the listener could not open.
  int open(const tcp::endpoint& ep, Family family = AsIs) {
    beast::error_code ec;
    acceptor_.open(ep.protocol(), ec);
    if (!ec && family == DualStack) acceptor_.set_option(net::ip::v6_only(false), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      LOG_ERROR("%s listen failed: %s", site_->name, ec.message());
      return 0;
    }
    // The address actually bound (with port 0 the system chose the port).
    const tcp::endpoint bound = acceptor_.local_endpoint(ec);
    LOG_INFO("%s listening on %s:%d", site_->name, bound.address().to_string(), bound.port());
    return bound.port();
  }

  void accept() {
    if (closed_) return;
    acceptor_.async_accept(nextContext(), [self = shared_from_this()](beast::error_code ec, Socket s) {
      if (ec == net::error::operation_aborted || self->closed_) return;
      if (ec) {
        // Out of descriptors (or memory) the next accept fails the same way
        // at once: wait before trying again, and say so once per pause.
        const auto pause = std::chrono::milliseconds(Base::settings().acceptBackoffMs);
        LOG_ERROR("%s accept failed: %s; next accept in %d ms", self->site_->name, ec.message(), pause.count());
        self->pause_.expires_after(pause);
        self->pause_.async_wait([self](beast::error_code wec) {
          if (!wec) self->accept();
        });
        return;
      }
      self->admit(std::move(s));
      self->accept();
    });
  }

  const std::shared_ptr<const Site>& site() const { return site_; }

  // Runs on the acceptor's thread, like every accept; `done` is told after.
  void close(std::shared_ptr<std::promise<void>> done) {
    net::post(acceptor_.get_executor(), [self = shared_from_this(), done] {
      if (!self->closed_) {
        self->closed_ = true;
        beast::error_code ignored;
        self->pause_.cancel();
        self->acceptor_.close(ignored);
      }
      done->set_value();
    });
  }

 private:
  // Beyond the cap a client is told so and let go at once, keeping the
  // descriptors the process itself needs.
  void admit(Socket s) {
    beast::error_code ignored;
    if (site_->open->load() >= site_->cap()) {
      if (!refusing_) LOG_WARN("%s full: %d connections; new ones are refused", site_->name, site_->open->load());
      refusing_ = true;
      static const std::string kFull =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 21\r\n"
          "Connection: close\r\n\r\ntoo many connections\n";
      s.non_blocking(true, ignored);
      // What the client sent already is read first: closing a socket with
      // unread data resets it, and the reset can overtake the answer.
      char sink[4096];
      for (int i = 0; i < 16 && s.read_some(net::buffer(sink), ignored) > 0;) ++i;
      s.write_some(net::buffer(kFull), ignored);
      s.shutdown(tcp::socket::shutdown_both, ignored);
      s.close(ignored);
      return;
    }
    if (refusing_) LOG_INFO("%s accepts connections again", site_->name);
    refusing_ = false;
    s.set_option(tcp::no_delay(true), ignored);
    std::make_shared<HttpSession>(std::move(s), site_, std::make_shared<ConnSlot>(site_->open.get()))->run();
  }

  net::basic_socket_acceptor<tcp, net::io_context::executor_type> acceptor_;
  std::shared_ptr<const Site> site_;
  net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>,
                            net::io_context::executor_type>
      pause_;
  bool refusing_ = false;
  bool closed_ = false;
};

// Every listener opened, so that a site's can be closed again.
std::mutex listenersMutex;
std::vector<std::shared_ptr<Listener>> listeners;

}  // namespace

void SetCors(http::fields& f) { setCors(f); }

net::io_context& Io() { return ioContext(); }

int64_t OpenConnections() { return openConnections.load(); }

int64_t OpenConnections(const std::shared_ptr<const Site>& site) { return site->open->load(); }

int64_t HeldBufferBytes() { return heldBytes.load(); }

void CloseAllClients() {
  for (auto& s : WsSession::All(false)) s->closeLater(ws::kGoingAway, false);
  // Each context runs its handlers in order: a marker posted after the closes
  // runs once they have been written (or queued behind a full socket).
  std::vector<std::future<void>> passed;
  for (net::io_context* io : contexts()) {
    auto marker = std::make_shared<std::promise<void>>();
    passed.push_back(marker->get_future());
    net::post(*io, [marker] { marker->set_value(); });
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (auto& f : passed) f.wait_until(until);
}

void StartIoThreads(unsigned threads) {
  if (threads == 0) threads = 1;
  // Large buffers (frames in arrival, queues of slow readers) go back to the
  // system when freed: left to itself the allocator raises this threshold
  // after the first large free and keeps every later one in its heap.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  Module::SetGameIo(&ioContext());
  auto& all = contexts();
  while (all.size() < threads) all.push_back(new net::io_context(1));  // they live as long as the process
  for (net::io_context* io : all) {
    std::thread([io] {
      tIo = io;
      auto guard = net::make_work_guard(*io);
      for (;;) {
        try {
          io->run();
          break;
        } catch (const std::exception& e) {
          LOG_ERROR("io thread fault: %s", e.what());
        }
      }
    }).detach();
  }
}

bool Webinit(const std::string& address) { return Serve(address, WebSite()) > 0; }

std::shared_ptr<const Site> WebSite() {
  static const auto web = [] {
    Site s{"web server", true, true, nullptr};
    s.cap = [] { return Base::ConnectionCap(Base::settings()); };
    return std::make_shared<const Site>(std::move(s));
  }();
  return web;
}

std::shared_ptr<const Site> GmSite() {
  // No Cors here: the operator routes set their own headers.
  static const auto gm = [] {
    Site s{"GMWeb server", false, false, GmRoute, true};
    s.cap = [] { return Base::OperatorConnectionCap(Base::settings()); };
    return std::make_shared<const Site>(std::move(s));
  }();
  return gm;
}

int Serve(const std::string& address, std::shared_ptr<const Site> site) {
  // "host:port" or ":port", exactly as written; ":port" serves every address
  // of both families.
  const auto colon = address.rfind(':');
  const std::string port = colon == std::string::npos ? std::string() : address.substr(colon + 1);
  std::string host = colon == std::string::npos ? std::string() : address.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  const unsigned long p = std::strtoul(port.c_str(), &end, 10);
  if (colon == std::string::npos || port.empty() || *end != '\0' || p > 65535 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    LOG_ERROR("%s listen failed: bad address %s", site->name, address);
    return 0;
  }
  std::vector<tcp::endpoint> endpoints;
  if (host.empty()) {
    endpoints.emplace_back(tcp::v6(), static_cast<unsigned short>(p));  // dual-stack
    endpoints.emplace_back(tcp::v4(), static_cast<unsigned short>(p));  // where IPv6 is off
  } else {
    beast::error_code ec;
    tcp::resolver resolver(ioContext());
    auto found = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) {
      LOG_ERROR("%s listen failed: bad address %s", site->name, address);
      return 0;
    }
    for (const auto& r : found)
      if (std::find(endpoints.begin(), endpoints.end(), r.endpoint()) == endpoints.end())
        endpoints.push_back(r.endpoint());
  }
  // ":port": the dual-stack socket, or IPv4 alone where IPv6 is off. A name:
  // every address it resolves to.
  int first = 0;
  for (const auto& ep : endpoints) {
    auto l = std::make_shared<Listener>(ioContext(), site);
    const bool dual = host.empty() && ep.protocol() == tcp::v6();
    if (const int bound = l->open(ep, dual ? Listener::DualStack : Listener::AsIs)) {
      {
        std::lock_guard<std::mutex> lk(listenersMutex);
        listeners.push_back(l);
      }
      l->accept();
      if (!first) first = bound;
      if (host.empty()) break;
    }
  }
  return first;
}

int CloseListeners(const std::shared_ptr<const Site>& site) {
  std::vector<std::shared_ptr<Listener>> mine;
  {
    std::lock_guard<std::mutex> lk(listenersMutex);
    for (const auto& l : listeners)
      if (l->site() == site) mine.push_back(l);
    std::erase_if(listeners, [&](const auto& l) { return l->site() == site; });
  }
  std::vector<std::future<void>> closed;
  for (const auto& l : mine) {
    auto done = std::make_shared<std::promise<void>>();
    closed.push_back(done->get_future());
    l->close(done);
  }
  for (auto& f : closed) f.wait();
  if (!mine.empty()) LOG_INFO("%s stopped accepting connections", site->name);
  return static_cast<int>(mine.size());
}

}  // namespace GmWeb
