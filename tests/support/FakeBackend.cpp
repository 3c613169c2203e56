/*
 * Runs an HTTP server on one io thread and lets test threads steer and inspect it. Each connection
 * is a Session that loops through read, record and respond, kept alive only by the shared pointers
 * its pending handlers hold. The request log and the answer settings sit in Impl under one mutex:
 * setters change them, and record() copies them into a Reply for each request. Socket work stays
 * on the io thread, so calls from outside reach it by posting to the io_context. Waiting calls
 * either sleep on the condition variable that record() signals or poll.
 */
#include "FakeBackend.h"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace testing_support {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The size test must come first, because std::equal with three iterators would read past a shorter
// `b`. The casts keep bytes above 127 from reaching tolower as negative values.
bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Computed here rather than borrowed from the client, so the check is independent.
std::string md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first, so a byte 0xa7 becomes "a7" and the 16-byte digest gives 32 characters.
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace

std::string FakeBackend::Request::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return v;
  return "";
}

std::size_t FakeBackend::Request::headerCount(const std::string& name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return sameName(h.first, name); }));
}

struct FakeBackend::Impl {
  explicit Impl(std::string s) : secret(std::move(s)) {}

  const std::string secret;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  unsigned short port = 0;

  // Guards every field below it. The secret is const and the port is set before the io thread
  // starts, so both are read without it.
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::vector<Request> received;
  std::string answer = kDefaultAnswer;
  unsigned status = 200;
  std::chrono::milliseconds delay{0};
  bool drop = false;
  unsigned failEvery = 0;
  unsigned walletCalls = 0;
  WalletRule walletRule;
  std::size_t openSessions = 0;  // connections accepted and not yet ended
  std::string holdPath;          // empty: hold nothing
  std::vector<std::function<void()>> held;

  // A copy of the settings taken when the request arrived: a setter called later doesn't alter an
  // answer still delayed or held.
  struct Reply {
    std::string body;
    unsigned status;
    std::chrono::milliseconds delay;
    bool drop;
    bool hold = false;
  };

  // Records the request and returns how to answer it, as configured now.
  Reply record(Request r) {
    std::lock_guard lock(mu);
    Reply reply{answer, status, delay, drop};
    reply.hold = !holdPath.empty() && r.path.find(holdPath) != std::string::npos;
    // The counter moves only while failEvery is above 0, and it carries over when n changes. With
    // n = 3, calls 3 and 6 are refused. Only the body changes; the HTTP status stays as
    // configured.
    if (r.path.find("operatingWallet") != std::string::npos && failEvery > 0 && ++walletCalls % failEvery == 0)
      reply.body = R"({"code":500,"msg":"refused","data":[]})";
    if (r.path.find("operatingWallet") != std::string::npos && walletRule) {
      // The rule runs on the io thread with `mu` locked, so it must not call back into FakeBackend
      // members that take the lock.
      switch (walletRule(r.body)) {
        case Verdict::Refuse:
          reply.body = R"({"code":500,"msg":"refused","data":[]})";
          break;
        case Verdict::Drop:
          reply.drop = true;
          break;
        case Verdict::Answer:
          break;
      }
    }
    // Filled in before anything is written, so a delayed or held request already shows its answer
    // in the log.
    if (!reply.drop) {
      r.answeredStatus = reply.status;
      r.answeredBody = reply.body;
    }
    received.push_back(std::move(r));
    // Wakes all waiters, since each may be waiting for a different count or path.
    arrived.notify_all();
    return reply;
  }

  void accept();
  class Session;
};

// One client connection: read a request, record it, answer it (maybe late,
// maybe never), and go on while the client keeps the connection alive.
class FakeBackend::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Impl& owner) : owner_(owner), timer_(socket.get_executor()), stream_(std::move(socket)) {
    std::lock_guard lock(owner_.mu);
    ++owner_.openSessions;
  }
  // Runs when the last handler lets go of the session. A held answer keeps its session counted
  // even after the client has left, so waitForQuiet can't succeed until it is released.
  ~Session() {
    std::lock_guard lock(owner_.mu);
    --owner_.openSessions;
  }

  void read() {
    // Clears the previous request's headers and body. `buffer_` is kept, as it may already contain
    // the start of the next request.
    req_ = {};
    http::async_read(stream_, buffer_, req_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

 private:
  void onRead(beast::error_code ec) {
    if (ec) return;  // the client closed or gave up
    Request r;
    r.method = std::string(req_.method_string());
    r.path = std::string(req_.target());
    for (const auto& field : req_) r.headers.emplace_back(field.name_string(), field.value());
    r.body = req_.body();
    Reply reply = owner_.record(std::move(r));

    // Tested before hold and delay, so a dropped request is never answered later by releaseHeld().
    if (reply.drop) {
      // Keep the connection open with a read pending; it ends when the client does.
      read();
      return;
    }
    if (reply.hold) {
      std::lock_guard lock(owner_.mu);
      // The stored callback owns the session, which keeps the connection open. Once released it
      // responds at once, without the configured delay.
      owner_.held.push_back([self = shared_from_this(), reply] { self->respond(reply); });
      return;
    }
    if (reply.delay.count() > 0) {
      timer_.expires_after(reply.delay);
      timer_.async_wait([self = shared_from_this(), reply](beast::error_code wait) {
        if (!wait) self->respond(reply);
      });
      return;
    }
    respond(reply);
  }

  void respond(const Reply& reply) {
    res_ = {};
    res_.result(reply.status);
    res_.version(req_.version());
    res_.set(http::field::content_type, "application/json");
    res_.keep_alive(req_.keep_alive());
    res_.body() = reply.body;
    // Sets Content-Length from the body, so it has to follow the body assignment.
    res_.prepare_payload();
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (!self->res_.keep_alive()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->read();
    });
  }

  Impl& owner_;
  // Declared before `stream_` so that it takes the socket's executor before the socket is moved
  // from.
  asio::steady_timer timer_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  // A member because async_write needs the message to stay alive until its handler runs.
  http::response<http::string_body> res_;
};

void FakeBackend::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // closed on shutdown
    std::make_shared<Session>(std::move(socket), *this)->read();
    // Accepts the next connection; this pending accept also keeps run() from returning when no
    // client is connected.
    accept();
  });
}

FakeBackend::FakeBackend(std::string secret) : impl_(std::make_unique<Impl>(std::move(secret))) {
  tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(loopback.protocol());
  impl_->acceptor.bind(loopback);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, since run() would return at once if it found no work.
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

FakeBackend::~FakeBackend() {
  // Pending sessions are destroyed with the io_context, after the thread is gone.
  impl_->ioc.stop();
  // The thread uses a raw pointer to Impl, so it must end before `impl_` is freed.
  impl_->thread.join();
}

std::string FakeBackend::baseUrl() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/"; }

bool FakeBackend::waitForQuiet(int polls) const {
  // No real count matches this, so the first poll only sets the baseline. With 5 requests and no
  // open connection, polls 2 to 4 raise `steady` to 3; fewer than four polls always return false.
  std::size_t seen = static_cast<std::size_t>(-1);
  int steady = 0;
  for (int i = 0; i < polls; ++i) {
    // A marker through the io thread: whatever the reactor had ready before
    // it (an accept, a read, an end of stream) has been handled when it runs.
    std::promise<void> marker;
    auto ran = marker.get_future();
    asio::post(impl_->ioc, [&marker] { marker.set_value(); });
    ran.wait();
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->openSessions == 0 && impl_->received.size() == seen) {
        if (++steady == 3) return true;
      } else {
        steady = 0;
      }
      seen = impl_->received.size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void FakeBackend::setAnswer(std::string jsonBody, unsigned status) {
  std::lock_guard lock(impl_->mu);
  impl_->answer = std::move(jsonBody);
  impl_->status = status;
}

void FakeBackend::setDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->delay = delay;
}

void FakeBackend::setFailEveryWallet(unsigned n) {
  std::lock_guard lock(impl_->mu);
  impl_->failEvery = n;
}

void FakeBackend::setWalletRule(WalletRule rule) {
  std::lock_guard lock(impl_->mu);
  impl_->walletRule = std::move(rule);
}

void FakeBackend::setDropAnswers(bool drop) {
  std::lock_guard lock(impl_->mu);
  impl_->drop = drop;
}

void FakeBackend::holdAnswers(std::string pathPart) {
  std::lock_guard lock(impl_->mu);
  impl_->holdPath = std::move(pathPart);
}

void FakeBackend::releaseHeld() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(impl_->mu);
    impl_->holdPath.clear();
    held.swap(impl_->held);
  }
  // Posted so that the sessions' streams are touched on the io thread only, and after `mu` is
  // released.
  for (auto& answer : held) asio::post(impl_->ioc, std::move(answer));
}

std::vector<FakeBackend::Request> FakeBackend::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::vector<FakeBackend::WalletCall> FakeBackend::walletCalls() const {
  std::vector<WalletCall> calls;
  for (const auto& r : requests()) {
    // Matches the whole path, while record() looks for a part of it: a call with a query string
    // can be refused there yet is not listed here.
    if (r.path != "/api/inner/operatingWallet") continue;
    auto j = nlohmann::json::parse(r.body);
    WalletCall call;
    for (const auto& e : j["userWallets"]) {
      const int64_t coins = e["goldCoins"];
      // Type 2 is a debit: 50 coins become -50, any other type stays +50.
      call.push_back({e["userId"].get<int64_t>(), e["type"] == 2 ? -coins : coins});
    }
    calls.push_back(call);
  }
  return calls;
}

std::size_t FakeBackend::forgetRequests() {
  std::lock_guard lock(impl_->mu);
  const std::size_t n = impl_->received.size();
  impl_->received.clear();
  return n;
}

bool FakeBackend::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  // The predicate is checked before sleeping, so requests that have already arrived count, except
  // those removed by forgetRequests().
  return impl_->arrived.wait_for(lock, limit, [&] { return impl_->received.size() >= n; });
}

bool FakeBackend::waitForPath(const std::string& pathPart, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->arrived.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(
               std::count_if(impl_->received.begin(), impl_->received.end(),
                             [&](const Request& r) { return r.path.find(pathPart) != std::string::npos; })) >= n;
  });
}

bool FakeBackend::signatureOk(const Request& r) const {
  const std::string sn = r.header("sn");
  // A repeated "sn" header fails even if its first value is right, and so do uppercase digits, as
  // the comparison is exact.
  return !sn.empty() && r.headerCount("sn") == 1 && sn == md5Hex(r.body + impl_->secret + r.header("t"));
}

}  // namespace testing_support
