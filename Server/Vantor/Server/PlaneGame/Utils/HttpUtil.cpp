#include "Utils/HttpUtil.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "Base/Log/Log.h"
#include "Base/Settings.h"
#include "Utils/HttpPost.h"
#include "Utils/Metrics.h"
#include "Utils/WalletOutbox.h"

namespace Utils {
namespace {

using ojson = nlohmann::ordered_json;

constexpr int kOk = 200;
constexpr int kFail = 666;

// ---- settings held here -------------------------------------------------

std::mutex g_configMu;
RecoveryPlanner g_planner;
std::string g_baseUrl;
std::string g_journalPath = "../Log/wallet_journal.log";

// ---- small helpers ----------------------------------------------------------

std::string dumpJson(const ojson& j) {
  // Invalid UTF-8 in a nickname or an icon address must not throw on the data path.
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::string md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr) != 1) return "";
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0x0f]);
  }
  return out;
}

int64_t unixMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Case-insensitive key lookup, as the back end's field names are not
// guaranteed to keep their case.
const nlohmann::json* findKey(const nlohmann::json& obj, std::string_view key) {
  auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  if (auto exact = obj.find(key); exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (same(it.key(), key)) return &it.value();
  return nullptr;
}

void readInt(const nlohmann::json& obj, std::string_view key, int64_t& out) {
  const nlohmann::json* v = findKey(obj, key);
  if (v && v->is_number_integer()) out = v->get<int64_t>();
}

void readString(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const nlohmann::json* v = findKey(obj, key);
  if (v && v->is_string()) out = v->get<std::string>();
}

std::string showBytes(const std::string& body) {
  std::string out = "[";
  for (size_t i = 0; i < body.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(static_cast<unsigned char>(body[i]));
  }
  return out + "]";
}

void printOut(const std::string& text) { Log::Stdout(text); }

// ---- journal ----------------------------------------------------------------------

void journalFailure(const std::string& url, const std::string& body, const std::string& reason) {
  static std::mutex mu;
  ojson line;
  line["time"] = WalletRecordTime();
  line["url"] = UrlWithoutPassword(url);
  // The body is journalled as the JSON it is, so a tool can replay it; text
  // that is not JSON is kept as a string rather than lost.
  ojson parsed = ojson::parse(body, nullptr, false);
  line["body"] = parsed.is_discarded() ? ojson(body) : parsed;
  line["reason"] = reason;
  std::string text = dumpJson(line) + "\n";

  std::lock_guard lock(mu);
  std::filesystem::path path = WalletJournalPath();
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
  out.flush();
  if (!out) LOG_ERROR("wallet journal write failed: %s %s", path.string(), text);
}

// ---- wallet call ------------------------------------------------------------------

WalletOutbox& outbox() {
  static WalletOutbox* o = new WalletOutbox;  // outlives the worker, see worker()
  return *o;
}

// Wallet calls queued and not yet started: while one waits, its own synced
// write will carry the outcome record of the call before it to the disk.
std::atomic<int> g_walletWaiting{0};

struct WalletResult {
  WalletOutcome outcome = WalletOutcome::Failed;
  std::string reason;
};

WalletResult postSigned(const std::string& url, const std::string& secret, const std::string& body) {
  printOut("data: " + body + "\n");
  const std::string t = std::to_string(unixMillis());
  const std::string sn = md5Hex(body + secret + t);
  // The signature is a credential for this body and time: never printed.
  printOut("t: " + t + "\n");

  HttpResult r = httpPost(url, body, {kJsonContentType, "sn: " + sn, "t: " + t});
  if (!r.completed) {
    LOG_ERROR("扣款失败，该玩家余额不足，不能进行游戏 %s", r.error);
    return {r.requestSent ? WalletOutcome::Unknown : WalletOutcome::Failed, r.error};
  }
  printOut("PostData response Status: " + r.statusLine + "\nresponse Headers: " + showHeaders(r) +
           "\nresponse Body: " + showBytes(r.body) + "\nresponse Body: " + r.body + "\n");
  UserInfoRsp rsp = DecodeUserInfoRsp(r.body);
  if (rsp.code == kOk) {
    LOG_INFO("data222 %s", ToString(rsp));
    return {WalletOutcome::Done, ""};
  }
  return {WalletOutcome::Failed, "code " + std::to_string(rsp.code)};
}

// Whether the call takes coins from a player (a fee): such a call is the
// caller's to wait for, and it fails rather than wait for the disk.
bool isDebit(const std::string& body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("userWallets") || !j["userWallets"].is_array()) return false;
  for (const auto& w : j["userWallets"])
    if (w.is_object() && w.value("type", 0) == 2) return true;
  return false;
}

// Credits whose outbox record could not be written: they are not sent until
// it is, and are tried again every few seconds (see retryUnwritten).
struct Unwritten {
  std::shared_ptr<WalletCall> call;
  std::string secret;
};
std::mutex g_unwrittenMu;
std::deque<Unwritten> g_unwritten;
std::atomic<int64_t> g_unwrittenCount{0};
// Set when the bounded stop gives up waiting: calls not yet sent stay in the
// outbox as never attempted.
std::atomic<bool> g_holdBack{false};

struct Sent {
  WalletOutcome outcome = WalletOutcome::Failed;
  std::string unwritten;  // why the call is not on disk, hence not sent
};

// Record, send, record the outcome. Nothing goes out that is not on disk:
// a call whose records cannot be written and synced is not sent (recovery
// would not know of it and could pay the same fees again).
Sent sendWallet(WalletCall& call, const std::string& secret, bool syncOutcome) {
  const std::string path = WalletOutboxPath();
  if (std::string err = outbox().MarkSending(call, path); !err.empty()) return {WalletOutcome::Failed, err};

  WalletResult res = postSigned(call.url, secret, call.body);
  // The stop gave up waiting for this call while it was out, so the process
  // may end between a line on the reconciliation list and the outbox's record
  // of it. An outcome short of an answer is left to the next start, which
  // finds the call still sending and lists it, once.
  if (g_holdBack.load() && res.outcome != WalletOutcome::Done) return {res.outcome, ""};
  bool listed = false;
  if (res.outcome == WalletOutcome::Failed) {
    journalFailure(call.url, call.body, res.reason);
  } else if (res.outcome == WalletOutcome::Unknown) {
    const std::string unknownPath = WalletUnknownPath();
    std::string err = outbox().ListUnknown(call, res.reason, WalletRecordTime(), unknownPath);
    listed = err.empty();
    if (listed)
      LOG_WARN("wallet call %d: outcome unknown (%s); listed in %s for reconciliation, not resent", call.id, res.reason,
               unknownPath);
    else
      LOG_ERROR("wallet call %d: outcome unknown (%s), not resent; not listed (%s): %s %s", call.id, res.reason, err,
                UrlWithoutPassword(call.url), call.body);
  }
  Metrics::WalletCall(res.outcome);
  if (std::string err = outbox().MarkOutcome(call, res.outcome, res.reason, listed, syncOutcome, path); !err.empty())
    LOG_ERROR("wallet outbox: %s; outcome of call %d not recorded", err, call.id);
  if (std::string err = outbox().CompactIfDue(path); !err.empty())
    LOG_ERROR("wallet outbox: %s; not compacted, tried again after as many calls", err);
  return {res.outcome, ""};
}

// ---- ordered worker -------------------------------------------------------------

// One thread, one FIFO queue: wallet calls leave the game's threads at once
// and still reach the back end in the order the game made them. A retry task,
// when armed, runs every kRetryEvery between the calls and while idle.
class OrderedWorker {
 public:
  static constexpr std::chrono::seconds kRetryEvery{3};

  void Post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    if (!thread_.joinable() && !stopping_) start();
    wake_.notify_one();
  }

  // `retry` returns whether it has more to do; it is called again after
  // kRetryEvery until it has not.
  void ArmRetry(std::function<bool()> retry) {
    std::lock_guard lock(mu_);
    retry_ = std::move(retry);
    nextRetry_ = std::chrono::steady_clock::now() + kRetryEvery;
    if (!thread_.joinable() && !stopping_) start();
    wake_.notify_one();
  }

  // Waits until the queue has run dry, at most until `deadline` when given;
  // returns whether it did.
  bool Flush(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    std::unique_lock lock(mu_);
    if (thread_.joinable() && std::this_thread::get_id() == thread_.get_id()) return true;
    auto idle = [this] { return queue_.empty() && !busy_; };
    if (!deadline) {
      idle_.wait(lock, idle);
      return true;
    }
    return idle_.wait_until(lock, *deadline, idle);
  }

  void Shutdown() {
    std::unique_lock stop(shutdownMu_);
    std::thread t;
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable() || std::this_thread::get_id() == thread_.get_id()) return;
      stopping_ = true;
      t = std::move(thread_);
      wake_.notify_one();
    }
    t.join();
    std::lock_guard lock(mu_);
    stopping_ = false;
    // A call queued after the old thread saw the queue empty is not dropped.
    if (!queue_.empty()) start();
    idle_.notify_all();
  }

 private:
  void start() {
    thread_ = std::thread([this] { run(); });
  }

  // Runs the retry task if it is due; mu_ held on entry and on return.
  void retryIfDue(std::unique_lock<std::mutex>& lock) {
    if (!retry_ || std::chrono::steady_clock::now() < nextRetry_) return;
    std::function<bool()> retry = std::move(retry_);
    retry_ = nullptr;
    busy_ = true;
    lock.unlock();
    const bool more = retry();
    lock.lock();
    busy_ = false;
    if (more && !retry_) {
      retry_ = std::move(retry);
      nextRetry_ = std::chrono::steady_clock::now() + kRetryEvery;
    }
    if (queue_.empty()) idle_.notify_all();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      retryIfDue(lock);
      auto ready = [this] { return !queue_.empty() || stopping_; };
      if (retry_)
        wake_.wait_until(lock, nextRetry_, ready);
      else
        wake_.wait(lock, ready);
      if (queue_.empty()) {
        if (stopping_) break;  // everything queued has run
        continue;
      }
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        LOG_ERROR("back-end call failed: %s", e.what());
      } catch (...) {
        LOG_ERROR("back-end call failed");
      }
      lock.lock();
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  std::mutex shutdownMu_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::function<bool()> retry_;
  std::chrono::steady_clock::time_point nextRetry_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// Never destroyed: the process ends with _exit after WalletFlush, and a
// joinable thread in a static destructor would abort.
OrderedWorker& worker() {
  static OrderedWorker* w = new OrderedWorker;
  return *w;
}

// Tries the credits held back for want of an outbox record, oldest first;
// returns whether some are still held back. Runs on the wallet worker.
bool retryUnwritten() {
  std::deque<Unwritten> batch;
  {
    std::lock_guard lock(g_unwrittenMu);
    batch.swap(g_unwritten);
  }
  std::deque<Unwritten> still;
  for (auto& u : batch) {
    if (!still.empty()) {  // the disk still refuses: keep the order, try later
      still.push_back(std::move(u));
      continue;
    }
    Sent sent = sendWallet(*u.call, u.secret, true);
    if (!sent.unwritten.empty()) {
      still.push_back(std::move(u));
      continue;
    }
    --g_unwrittenCount;
    LOG_INFO("wallet outbox: call %d is on disk now and was sent", u.call->id);
  }
  std::lock_guard lock(g_unwrittenMu);
  for (auto it = still.rbegin(); it != still.rend(); ++it) g_unwritten.push_front(std::move(*it));
  return !g_unwritten.empty();
}

void postToWorker(std::shared_ptr<WalletCall> call, std::string secret,
                  std::function<void(WalletOutcome)> onAnswer = {}) {
  ++g_walletWaiting;
  worker().Post([call = std::move(call), secret = std::move(secret), onAnswer = std::move(onAnswer)] {
    --g_walletWaiting;
    if (g_holdBack.load()) {
      // The stop gave up waiting: the call stays in the outbox as never
      // attempted (WalletFlushFor wrote its queued record) and goes at the
      // next start.
      return;
    }
    const bool debit = isDebit(call->body);
    Sent sent = sendWallet(*call, secret, g_walletWaiting.load() == 0);
    if (!sent.unwritten.empty()) {
      if (debit) {
        // A fee is taken only once it is on record: the charge fails and the
        // player keeps no seat.
        LOG_ERROR("wallet outbox: %s; charge %s is not sent and fails", sent.unwritten, call->body);
        outbox().Withdraw(*call);
      } else {
        // A credit is owed whatever the disk says: it waits in memory, is not
        // sent until its record is written, and readiness is false meanwhile.
        LOG_ERROR("wallet outbox: %s; credit %s is held back until it can be written", sent.unwritten, call->body);
        {
          std::lock_guard lock(g_unwrittenMu);
          g_unwritten.push_back(Unwritten{call, secret});
        }
        ++g_unwrittenCount;
        worker().ArmRetry(retryUnwritten);
      }
    }
    if (onAnswer) onAnswer(sent.outcome);
  });
}

std::shared_ptr<const WalletCall> enqueueWallet(std::string body, nlohmann::json meta,
                                                std::function<void(WalletOutcome)> onAnswer = {}) {
  // Address and secret are taken now, on the caller's thread, where the
  // settings are known to be stable.
  const Base::Settings& s = Base::settings();
  std::shared_ptr<WalletCall> call = outbox().Add(s.walletUrl, std::move(body), std::move(meta));
  postToWorker(call, s.walletSecret, std::move(onAnswer));
  return call;
}

}  // namespace

// ---- records ------------------------------------------------------------------------

std::string EncodeUserInfoReq(const UserInfoReq& req) {
  ojson wallets = ojson::array();
  for (const UserInfo& u : req.userWallets) {
    ojson e;
    e["goldCoins"] = u.goldCoins;
    e["type"] = u.type;
    e["userId"] = u.userId;
    wallets.push_back(std::move(e));
  }
  ojson j;
  j["gameType"] = req.gameType;
  j["userWallets"] = std::move(wallets);
  return dumpJson(j);
}

std::string EncodeRoomReq(const RoomReq& req) {
  ojson j;
  j["roomId"] = req.roomId;
  j["broadcastType"] = req.broadcastType;
  j["gameType"] = req.gameType;
  j["gameChatRoomId"] = req.gameChatRoomId;
  j["gameIcon"] = req.gameIcon;
  j["gameName"] = req.gameName;
  return dumpJson(j);
}

UserInfoRsp DecodeUserInfoRsp(std::string_view body) {
  UserInfoRsp rsp;
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return rsp;
  readInt(j, "code", rsp.code);
  readString(j, "msg", rsp.msg);
  const nlohmann::json* data = findKey(j, "data");
  if (data && data->is_array()) {
    for (const auto& row : *data) {
      if (!row.is_object()) continue;
      UserInfoDataRsp d;
      readInt(row, "userId", d.userId);
      readInt(row, "userNo", d.userNo);
      readString(row, "nickName", d.nickName);
      readString(row, "avatar", d.avatar);
      readInt(row, "gender", d.gender);
      readInt(row, "goldCoins", d.goldCoins);
      rsp.data.push_back(std::move(d));
    }
  }
  return rsp;
}

std::string ToString(const UserInfoRsp& rsp) {
  std::ostringstream out;
  out << '{' << rsp.code << ' ' << rsp.msg << " [";
  for (size_t i = 0; i < rsp.data.size(); ++i) {
    const UserInfoDataRsp& d = rsp.data[i];
    out << (i ? " " : "") << '{' << d.userId << ' ' << d.userNo << ' ' << d.nickName << ' ' << d.avatar << ' '
        << d.gender << ' ' << d.goldCoins << '}';
  }
  out << "]}";
  return out.str();
}

int64_t UidNumber(std::string_view uid) {
  if (!uid.empty() && uid.front() == '+') uid.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), value, 10);
  if (uid.empty() || ec != std::errc() || end != uid.data() + uid.size()) return 0;
  return value;
}

void SetBaseURL(std::string url) {
  std::lock_guard lock(g_configMu);
  g_baseUrl = std::move(url);
}

std::string BaseURL() {
  std::lock_guard lock(g_configMu);
  return g_baseUrl;
}

void SetWalletJournalPath(std::string path) {
  std::lock_guard lock(g_configMu);
  g_journalPath = std::move(path);
}

std::string WalletJournalPath() {
  std::lock_guard lock(g_configMu);
  return g_journalPath;
}

std::string WalletOutboxPath() {
  return (std::filesystem::path(WalletJournalPath()).parent_path() / "wallet_outbox.log").string();
}

std::string WalletUnknownPath() {
  return (std::filesystem::path(WalletJournalPath()).parent_path() / "wallet_unknown.log").string();
}

void SetWalletRecoveryPlanner(RecoveryPlanner planner) {
  std::lock_guard lock(g_configMu);
  g_planner = std::move(planner);
}

std::string WalletRecover() {
  // The file is about to be rewritten: nothing of ours may be half-recorded.
  worker().Flush();
  RecoveryPlanner planner;
  {
    std::lock_guard lock(g_configMu);
    planner = g_planner;
  }
  WalletRecovery r = outbox().Recover(WalletOutboxPath(), WalletUnknownPath(), planner);
  if (!r.error.empty()) return r.error;
  const std::string secret = Base::settings().walletSecret;
  for (WalletCall& call : r.toSend) {
    // The files hold no password: a call recorded for the configured address
    // goes out with its password.
    call.url = UrlToSend(call.url, Base::settings().walletUrl);
    postToWorker(std::make_shared<WalletCall>(std::move(call)), secret);
  }
  return "";
}

// ---- calls --------------------------------------------------------------------------

int PostData(const std::string& body) {
  const Base::Settings& s = Base::settings();
  Sent sent = sendWallet(*outbox().Add(s.walletUrl, body, nullptr), s.walletSecret, true);
  if (!sent.unwritten.empty()) LOG_ERROR("wallet outbox: %s; call not sent: %s", sent.unwritten, body);
  return sent.outcome == WalletOutcome::Done ? kOk : kFail;
}

UserInfoRsp GetFbData(int64_t uid, const std::string& avatar, const std::string& nick, uint32_t /*money*/) {
  LOG_INFO("uset===== [%d]", uid);
  UserInfoRsp rsp;
  rsp.code = kOk;
  UserInfoDataRsp row;
  row.userId = uid;
  row.nickName = nick;
  row.avatar = avatar;
  row.goldCoins = 1000000;
  rsp.data.push_back(std::move(row));
  return rsp;
}

void Rcfcz(const std::string& uid, uint32_t amount, int type) { Rcfcz(uid, amount, type, nullptr); }

void PostWallet(const std::vector<UserInfo>& entries) { PostWallet(entries, nullptr); }

std::shared_ptr<const WalletCall> Rcfcz(const std::string& uid, uint32_t amount, int type, nlohmann::json meta,
                                        std::function<void(WalletOutcome)> onAnswer) {
  UserInfoReq req;
  req.userWallets.push_back(UserInfo{amount, type, UidNumber(uid)});
  return enqueueWallet(EncodeUserInfoReq(req), std::move(meta), std::move(onAnswer));
}

std::shared_ptr<const WalletCall> PostWallet(const std::vector<UserInfo>& entries, nlohmann::json meta) {
  UserInfoReq req;
  req.userWallets = entries;
  return enqueueWallet(EncodeUserInfoReq(req), std::move(meta));
}

void AfterWalletCalls(std::function<void()> task) { worker().Post(std::move(task)); }

int64_t WalletBacklog() { return g_walletWaiting.load(); }

int64_t WalletUnwritten() { return g_unwrittenCount.load(); }

void WalletFlush() { worker().Flush(); }

bool WalletFlushFor(std::chrono::milliseconds limit) {
  if (worker().Flush(std::chrono::steady_clock::now() + limit)) {
    // Credits held back for want of a record get one more try.
    if (WalletUnwritten() > 0) {
      worker().Post([] { retryUnwritten(); });
      worker().Flush(std::chrono::steady_clock::now() + limit);
    }
    if (int64_t n = WalletUnwritten(); n > 0)
      LOG_ERROR(
          "wallet outbox: %d credit(s) could not be written before the stop and are not sent; the fees they "
          "release stay held on record and go back at the next start",
          n);
    return true;
  }
  // What has not gone out stays in the outbox as never attempted: the worker
  // sends nothing more, and the calls it has not written yet are written now.
  g_holdBack = true;
  const int64_t left = g_walletWaiting.load();
  if (std::string err = outbox().WriteQueued(WalletOutboxPath()); !err.empty())
    LOG_ERROR("wallet outbox: %s; calls not yet written are lost to the next start", err);
  LOG_WARN("wallet: the stop waited %d ms; %d call(s) not sent stay in the outbox and are sent at the next start",
           limit.count(), left);
  return false;
}

void WalletShutdown() { worker().Shutdown(); }

}  // namespace Utils
