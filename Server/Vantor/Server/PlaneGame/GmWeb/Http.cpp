#include "GmWeb/Http.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "Base/Log/Log.h"
#include "Base/Settings.h"
#include "GmWeb/Frame.h"
#include "GmWeb/GmRoutes.h"
#include "GmWeb/Routes.h"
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

net::io_context& ioContext() {
  static net::io_context io;
  return io;
}

std::atomic<uint64_t> nextConnId{1};

// Sockets accepted and not yet closed, HTTP and WebSocket alike. A slot is
// taken at accept and given back when the socket's session ends.
std::atomic<int64_t> openConnections{0};

struct ConnSlot {
  ConnSlot() { ++openConnections; }
  ~ConnSlot() { --openConnections; }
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
      fmt::format("[HTTP] {} | {} | {:>10.3f}µs | {:>15} | {:<7} \"{}\"\n", when, status, us, client, method, path);
  Log::Stdout(std::move(line));
}

// ---------------------------------------------------------------------------
// One WebSocket client. Reads one message at a time and handles it before the
// next read; writes go through a queue with one write in flight.
class WsSession final : public Conn, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, std::string client, SlotPtr slot)
      : ws_(std::move(socket)),
        idle_(ws_.get_executor()),
        client_(std::move(client)),
        slot_(std::move(slot)),
        id_(nextConnId++) {}

  uint64_t Id() const override { return id_; }

  void Close() override {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      if (self->closed_) return;
      self->closeNow();
    });
  }

  void Write(std::string frame) override {
    net::post(ws_.get_executor(),
              [self = shared_from_this(), f = std::move(frame)]() mutable { self->enqueue(std::move(f)); });
  }

  void run(http::request<http::string_body> req, std::chrono::steady_clock::time_point began) {
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = websocket::stream_base::none();
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws_.set_option(opt);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) { setCors(res); }));
    // A ping or pong is a sign of life as much as a frame is.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard_ = true; });
    ws_.read_message_max(kMaxMessage);
    ws_.binary(true);
    path_ = std::string(req.target());
    ws_.async_accept(req, [self = shared_from_this(), began](beast::error_code ec) { self->onAccept(ec, began); });
  }

 private:
  void onAccept(beast::error_code ec, std::chrono::steady_clock::time_point began) {
    accessLog(ec ? 400 : 101, std::chrono::steady_clock::now() - began, client_, "GET", path_);
    if (ec) return fail(ec, "accept");
    STD_INFO("连接成功");
    armIdle();
    doRead();
  }

  // A client that vanished without a close, or never says anything, would
  // hold its socket for good. Each period checks that something arrived in
  // it; a silent one is closed, and its player leaves as on a broken
  // connection. The check costs a flag per frame, not a timer per frame.
  void armIdle() {
    const auto period = Base::GameSecond() * Base::settings().idleSeconds;
    idle_.expires_after(period);
    idle_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      if (self->heard_) {
        self->heard_ = false;
        self->armIdle();
        return;
      }
      STD_INFO("连接长时间无数据，断开连接 conn=%d", self->id_);
      self->closeNow();
    });
  }

  void doRead() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t n) { self->onRead(ec, n); });
  }

  void onRead(beast::error_code ec, size_t) {
    if (ec) {
      onBroken();
      return;
    }
    heard_ = true;
    if (ws_.got_binary()) {
      auto data = buffer_.cdata();
      std::string_view message(static_cast<const char*>(data.data()), data.size());
      if (!Dispatch(shared_from_this(), message)) {
        buffer_.consume(buffer_.size());
        closeNow();
        return;
      }
    }
    buffer_.consume(buffer_.size());
    doRead();
  }

  // The peer closed, reset or vanished: its player leaves once.
  void onBroken() {
    if (left_) return;
    left_ = true;
    {
      ConnPtr self = shared_from_this();
      std::lock_guard<std::mutex> game(Module::GameMutex());
      if (Module::Stopping()) {
        // Leaving now would act on games the stop has already refunded.
      } else if (auto player = Module::PlayerOf(self)) {
        std::lock_guard<std::mutex> lk(lock);
        if (player->Status != Module::StIdle) OnDisconnect(player, self);
      } else {
        Module::ForgetConnection(self);
      }
    }
    // The registries may still name this connection until the sweeper runs;
    // the socket itself is released now.
    closeNow();
  }

  void closeNow() {
    closed_ = true;
    idle_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void enqueue(std::string frame) {
    if (closed_) return;
    if (queue_.size() >= kMaxQueuedFrames ||
        queuedBytes_ + frame.size() > static_cast<size_t>(Base::settings().queueBytes)) {
      STD_INFO("连接写队列已满，断开连接 conn=%d", id_);
      closeNow();
      return;
    }
    queuedBytes_ += frame.size();
    queue_.push_back(std::move(frame));
    if (!writing_) doWrite();
  }

  void doWrite() {
    writing_ = true;
    ws_.async_write(net::buffer(queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, size_t) { self->onWrite(ec); });
  }

  void onWrite(beast::error_code ec) {
    writing_ = false;
    if (ec) {
      queue_.clear();
      queuedBytes_ = 0;
      if (!closed_) {
        closed_ = true;
        OnWriteFailed(shared_from_this());
      }
      return;
    }
    queuedBytes_ -= queue_.front().size();
    queue_.pop_front();
    if (!queue_.empty()) doWrite();
  }

  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer idle_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  bool left_ = false;
  bool heard_ = false;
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
  HttpSession(tcp::socket&& socket, std::shared_ptr<const Site> site, SlotPtr slot)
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
      std::make_shared<WsSession>(stream_.release_socket(), client_, slot_)->run(std::move(req), began);
      return;
    }
    auto res =
        std::make_shared<http::response<http::string_body>>(site_->route ? site_->route(req, path) : Route(req, path));
    res->version(req.version());
    res->keep_alive(req.keep_alive());
    res->prepare_payload();
    if (site_->accessLog)
      accessLog(res->result_int(), std::chrono::steady_clock::now() - began, client_, std::string(req.method_string()),
                path);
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

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string client_;
  std::shared_ptr<const Site> site_;
  SlotPtr slot_;
};

class Listener final : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& io, std::shared_ptr<const Site> site)
      : io_(io), acceptor_(net::make_strand(io)), site_(std::move(site)), pause_(acceptor_.get_executor()) {}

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
    acceptor_.async_accept(net::make_strand(io_), [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
      if (ec == net::error::operation_aborted) return;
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

 private:
  // Beyond the cap a client is told so and let go at once, keeping the
  // descriptors the process itself needs.
  void admit(tcp::socket s) {
    beast::error_code ignored;
    if (openConnections.load() >= Base::ConnectionCap(Base::settings())) {
      if (!refusing_) LOG_WARN("%s full: %d connections; new ones are refused", site_->name, openConnections.load());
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
    std::make_shared<HttpSession>(std::move(s), site_, std::make_shared<ConnSlot>())->run();
  }

  net::io_context& io_;
  tcp::acceptor acceptor_;
  std::shared_ptr<const Site> site_;
  net::steady_timer pause_;
  bool refusing_ = false;
};

}  // namespace

net::io_context& Io() { return ioContext(); }

int64_t OpenConnections() { return openConnections.load(); }

void StartIoThreads(unsigned threads) {
  if (threads == 0) threads = 1;
  Module::SetGameIo(&ioContext());
  for (unsigned i = 0; i < threads; ++i) {
    std::thread([] {
      auto guard = net::make_work_guard(ioContext());
      for (;;) {
        try {
          ioContext().run();
          break;
        } catch (const std::exception& e) {
          LOG_ERROR("io thread fault: %s", e.what());
        }
      }
    }).detach();
  }
}

bool Webinit(const std::string& address) {
  static const auto web = std::make_shared<const Site>(Site{"web server", true, true, nullptr});
  return Serve(address, web) > 0;
}

std::shared_ptr<const Site> GmSite() {
  // No Cors here: the operator routes set their own headers.
  static const auto gm = std::make_shared<const Site>(Site{"GMWeb server", false, false, GmRoute});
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
      l->accept();
      if (!first) first = bound;
      if (host.empty()) break;
    }
  }
  return first;
}

}  // namespace GmWeb
