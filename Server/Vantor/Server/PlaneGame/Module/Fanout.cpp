#include "Module/Fanout.h"

#include <algorithm>
#include <unordered_map>

#include "Base/Log/Log.h"
#include "Base/Settings.h"
#include "GmWeb/Frame.h"

namespace Module {
namespace Fanout {

namespace {

struct Bucket {
  std::weak_ptr<GmWeb::Conn> conn;  // an address reused by a later connection starts afresh
  double tokens = 0;
  Clock::time_point at;
  bool refusing = false;  // the last request was refused (its log line is written once)
};

std::unordered_map<const GmWeb::Conn*, Bucket> buckets;
size_t pruneAt = 1024;

// The connection's bucket, refilled up to `now`.
Bucket& Refilled(const GmWeb::ConnPtr& conn, Clock::time_point now) {
  const Base::Settings& s = Base::settings();
  const auto burst = static_cast<double>(s.fanoutBurst);
  auto [it, fresh] = buckets.try_emplace(conn.get());
  Bucket& b = it->second;
  if (fresh || b.conn.expired() || b.conn.lock() != conn) {
    b = Bucket{conn, burst, now};
  } else if (now > b.at) {
    const double seconds = std::chrono::duration<double>(now - b.at) /
                           std::chrono::duration<double>(Base::GameSecond());
    b.tokens = std::min(burst, b.tokens + seconds * static_cast<double>(s.fanoutPerSecond));
    b.at = now;
  }
  // Connections come and go: the buckets of those gone are dropped whenever
  // the table has doubled since the last look, so it stays near the number
  // of live connections.
  if (buckets.size() >= pruneAt) {
    Prune();
    pruneAt = std::max<size_t>(1024, 2 * buckets.size());
  }
  return buckets.at(conn.get());
}

}  // namespace

namespace {

enum class Outcome { Taken, Refused, RefusedAgain };

Outcome TakeOne(const GmWeb::ConnPtr& conn, Clock::time_point now) {
  if (!conn) return Outcome::Taken;
  Bucket& b = Refilled(conn, now);
  if (b.tokens < 1) {
    const bool again = b.refusing;
    b.refusing = true;
    return again ? Outcome::RefusedAgain : Outcome::Refused;
  }
  b.tokens -= 1;
  b.refusing = false;
  return Outcome::Taken;
}

}  // namespace

bool Take(const GmWeb::ConnPtr& conn, Clock::time_point now) { return TakeOne(conn, now) == Outcome::Taken; }

void Debit(const GmWeb::ConnPtr& conn, Clock::time_point now) {
  if (!conn) return;
  Bucket& b = Refilled(conn, now);
  b.tokens = std::max(b.tokens - 1, -static_cast<double>(Base::settings().fanoutBurst));
}

void Prune() {
  std::erase_if(buckets, [](const auto& kv) { return kv.second.conn.expired(); });
}

size_t Tracked() { return buckets.size(); }

void Reset() {
  buckets.clear();
  pruneAt = 1024;
}

}  // namespace Fanout

bool FanoutAllowed(const GmWeb::ConnPtr& conn) {
  const Fanout::Outcome o = Fanout::TakeOne(conn, Clock::now());
  if (o == Fanout::Outcome::Taken) return true;
  // One line per run of refusals: a flood of them must not flood the log.
  if (o == Fanout::Outcome::Refused) LOG_INFO("连接%d请求过于频繁，已拒绝", conn->Id());
  GmWeb::BroadErrorMsg(kTooFrequent, conn);
  return false;
}

}  // namespace Module
