#pragma once
// A stand-in for the platform's back end: a real HTTP server on 127.0.0.1
// (port chosen by the system) that records every request and answers with a
// configurable JSON body and status. It can hold its answers back for a while
// or never answer at all, to exercise the client's timeout.
//
// Thread-safe: every member may be called from any thread while the server
// serves requests on its own thread. The destructor stops that thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

class FakeBackend {
 public:
  struct Request {
    std::string method;
    std::string path;                                          // request target, e.g. "/api/inner/operatingWallet"
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::string body;
    unsigned answeredStatus = 0;  // what the request was answered with (when it was)
    std::string answeredBody;

    // First value of a header, name compared without regard to case; "" when absent.
    std::string header(const std::string& name) const;
    // How often a header was sent.
    std::size_t headerCount(const std::string& name) const;
  };

  static constexpr const char* kDefaultAnswer = R"({"code":200,"msg":"ok","data":[]})";

  // `secret` is the wallet signing secret that signatureOk checks against.
  explicit FakeBackend(std::string secret = "");
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // "http://127.0.0.1:<port>/".
  std::string baseUrl() const;

  // What every following request is answered with.
  void setAnswer(std::string jsonBody, unsigned status = 200);
  // Answer only after this long (0: at once).
  void setDelay(std::chrono::milliseconds delay);
  // Answers every n-th wallet call (the n-th, 2n-th, ...) with code 500 and
  // the rest as configured; 0 turns it off.
  void setFailEveryWallet(unsigned n);
  // Record requests but never answer them (the connection stays open until
  // the client gives up).
  void setDropAnswers(bool drop);
  // How one wallet call is answered, decided from its body: as configured,
  // refused (code 500 in an HTTP 200 answer), or never.
  enum class Verdict { Answer, Refuse, Drop };
  using WalletRule = std::function<Verdict(const std::string& body)>;
  // Decides every following wallet call (after setFailEveryWallet); empty: off.
  void setWalletRule(WalletRule rule);
  // Requests whose path contains `pathPart` are recorded at once and answered
  // only at releaseHeld() (or never, if the client gives up first).
  void holdAnswers(std::string pathPart);
  // Answers every held request and holds no more.
  void releaseHeld();

  // Every request received so far, in arrival order.
  std::vector<Request> requests() const;
  // The wallet calls among them, in arrival order, each as (user, coins) per
  // entry with a debit negative.
  using WalletCall = std::vector<std::pair<int64_t, int64_t>>;
  std::vector<WalletCall> walletCalls() const;
  // Forgets the requests received so far (a long run keeps its memory flat),
  // returning how many they were.
  std::size_t forgetRequests();
  // Waits until at least n requests have arrived or `limit` has passed;
  // returns whether they arrived.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit) const;
  // The same, counting only requests whose path contains `pathPart`.
  bool waitForPath(const std::string& pathPart, std::size_t n, std::chrono::milliseconds limit) const;

  // Waits, polling at most `polls` times, until no client connection is open
  // and the count of requests has stayed the same over three polls: a client
  // that was killed has then had every request it fully sent recorded.
  // Returns whether that point came.
  bool waitForQuiet(int polls) const;

  // Whether the "sn" header is the lowercase hex MD5 of body + secret + "t" header.
  bool signatureOk(const Request& r) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
