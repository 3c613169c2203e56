#include "Utils/WalletOutbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <system_error>

#include "Base/Log/Log.h"
#include "Utils/HttpPost.h"

namespace Utils {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr int kVersion = 1;

std::atomic<std::size_t> g_compactionBound{10000};

std::string dumpJson(const ojson& j) {
  // A record must be written even when a text in it is not valid UTF-8.
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::string sysError(const char* what, const fs::path& path) {
  return std::string("wallet file ") + what + " failed: " + path.string() + ": " + std::strerror(errno);
}

// ---- files ------------------------------------------------------------------------

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string writeAll(int fd, const std::string& text, const fs::path& path) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return "";
}

// A new or renamed file survives a crash only once its directory is synced.
void syncDir(const fs::path& file) {
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
}

std::string appendFile(const fs::path& path, const std::string& text, bool sync) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  const bool existed = fs::exists(path, ec);
  Fd f{::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)};
  if (f.fd < 0) return sysError("open", path);
  if (std::string err = writeAll(f.fd, text, path); !err.empty()) return err;
  if (sync && ::fdatasync(f.fd) != 0) return sysError("sync", path);
  if (!existed) syncDir(path);
  return "";
}

// Temp file, sync, rename: a crash leaves either the old file or the new one.
std::string replaceFile(const fs::path& path, const std::string& text, const OutboxFileProbe& probe = {}) {
  auto stopped = [&](OutboxFileOp op) { return probe && !probe(op); };
  const std::string stop = "wallet file rewrite stopped: " + path.string();
  fs::path tmp = path;
  tmp += ".tmp";
  {
    if (stopped(OutboxFileOp::WriteTemp)) return stop;
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (f.fd < 0) return sysError("open", tmp);
    if (std::string err = writeAll(f.fd, text, tmp); !err.empty()) return err;
    if (stopped(OutboxFileOp::SyncTemp)) return stop;
    if (::fsync(f.fd) != 0) return sysError("sync", tmp);
  }
  if (stopped(OutboxFileOp::Rename)) return stop;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return sysError("rename", tmp);
  if (stopped(OutboxFileOp::SyncFolder)) return stop;
  syncDir(path);
  return "";
}

struct FileText {
  bool exists = false;
  std::string text;
  std::string error;
};

FileText readFile(const fs::path& path) {
  FileText out;
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno != ENOENT) out.error = sysError("open", path);
    return out;
  }
  out.exists = true;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = sysError("read", path);
      return out;
    }
    out.text.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// ---- records ----------------------------------------------------------------------

const char* stateName(WalletOutcome o) {
  switch (o) {
    case WalletOutcome::Done:
      return "done";
    case WalletOutcome::Failed:
      return "failed";
    case WalletOutcome::Unknown:
      return "unknown";
  }
  return "unknown";
}

ojson record(uint64_t id, const char* state) {
  ojson r;
  r["v"] = kVersion;
  r["id"] = id;
  r["state"] = state;
  r["time"] = WalletRecordTime();
  return r;
}

// The body as JSON when re-encoding gives back the same bytes, so a resent
// call is signed over exactly what was first queued.
bool bodyAsJson(const std::string& body, ojson& out) {
  out = ojson::parse(body, nullptr, false);
  return !out.is_discarded() && dumpJson(out) == body;
}

std::string queuedRecord(const WalletCall& call) {
  ojson r = record(call.id, "queued");
  r["url"] = UrlWithoutPassword(call.url);
  ojson body;
  if (bodyAsJson(call.body, body))
    r["body"] = std::move(body);
  else
    r["bodyText"] = call.body;
  if (!call.meta.is_null()) r["meta"] = ojson(call.meta);
  return dumpJson(r);
}

// One call as the outbox file tells it.
struct Entry {
  std::string queuedLine;
  std::string records;  // every line of the call, each with its newline
  WalletCall call;
  std::string state;
  std::string reason;
  std::string sendingTime;
  bool listed = false;
};

struct Scan {
  uint64_t lastId = 0;
  std::map<uint64_t, Entry> calls;
  std::size_t ignored = 0;
  bool tornTail = false;
};

bool isState(const std::string& s) {
  return s == "queued" || s == "sending" || s == "done" || s == "failed" || s == "unknown";
}

std::string text(const ojson& r, const char* key) {
  auto it = r.find(key);
  return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Applies one line; false when it is not a record of this version.
bool applyLine(Scan& s, const std::string& line) {
  ojson r = ojson::parse(line, nullptr, false);
  if (r.is_discarded() || !r.is_object()) return false;
  auto v = r.find("v");
  if (v == r.end() || !v->is_number_integer() || v->get<int64_t>() != kVersion) return false;
  if (auto last = r.find("lastId"); last != r.end()) {
    if (!last->is_number_unsigned()) return false;
    s.lastId = std::max(s.lastId, last->get<uint64_t>());
    return true;
  }
  auto id = r.find("id");
  auto state = r.find("state");
  if (id == r.end() || !id->is_number_unsigned() || id->get<uint64_t>() == 0 || state == r.end() ||
      !state->is_string() || !isState(state->get<std::string>()))
    return false;
  const uint64_t n = id->get<uint64_t>();
  const std::string st = state->get<std::string>();
  if (st == "queued") {
    auto url = r.find("url");
    auto body = r.find("body");
    auto bodyText = r.find("bodyText");
    if (url == r.end() || !url->is_string()) return false;
    if (body == r.end() && (bodyText == r.end() || !bodyText->is_string())) return false;
    if (s.calls.count(n)) return false;  // an id is queued once
    Entry e;
    e.call.url = url->get<std::string>();
    // An older server wrote the URL with its password: the call is sent to
    // it as recorded, and the record is kept without the password.
    if (const std::string shown = UrlWithoutPassword(e.call.url); shown != e.call.url) {
      *url = shown;
      e.queuedLine = dumpJson(r);
    } else {
      e.queuedLine = line;
    }
    e.records = e.queuedLine + "\n";
    e.call.id = n;
    e.call.body = body != r.end() ? dumpJson(*body) : bodyText->get<std::string>();
    if (auto meta = r.find("meta"); meta != r.end()) e.call.meta = nlohmann::json(*meta);
    e.state = st;
    s.calls.emplace(n, std::move(e));
  } else {
    auto it = s.calls.find(n);
    if (it == s.calls.end()) return false;  // nothing to act on without the call itself
    Entry& e = it->second;
    e.records += line + "\n";
    e.state = st;
    e.reason = text(r, "reason");
    if (st == "sending") e.sendingTime = text(r, "time");
    auto listed = r.find("listed");
    e.listed = listed != r.end() && listed->is_boolean() && listed->get<bool>();
  }
  s.lastId = std::max(s.lastId, n);
  return true;
}

Scan scan(const std::string& content, const std::string& path) {
  Scan s;
  size_t start = 0;
  size_t lineNo = 0;
  while (start < content.size()) {
    ++lineNo;
    size_t end = content.find('\n', start);
    if (end == std::string::npos) {
      // Every record is written with its newline in one append: a line
      // without one is a write that did not finish, whatever it holds.
      s.tornTail = true;
      ++s.ignored;
      LOG_WARN("wallet outbox %s: line %d was not completely written; ignored", path, lineNo);
      break;
    }
    std::string line = content.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (!applyLine(s, line)) {
      ++s.ignored;
      LOG_WARN("wallet outbox %s: line %d is not a usable wallet record; ignored", path, lineNo);
    }
  }
  return s;
}

// Whether recovery has nothing left to do for the call: answered, refused,
// or of unknown outcome and already listed.
bool finished(const Entry& e) { return e.state == "done" || e.state == "failed" || (e.state == "unknown" && e.listed); }

std::string reconciliationLine(const WalletCall& call, const std::string& reason, const std::string& time) {
  ojson line;
  line["time"] = time;
  line["id"] = call.id;
  line["url"] = UrlWithoutPassword(call.url);
  ojson parsed = ojson::parse(call.body, nullptr, false);
  line["body"] = parsed.is_discarded() ? ojson(call.body) : parsed;
  line["reason"] = reason;
  return dumpJson(line) + "\n";
}

}  // namespace

std::string WalletRecordTime() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t secs = system_clock::to_time_t(now);
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &tm);  // +0800
  std::string z = zone;
  if (z.size() == 5) z.insert(3, ":");
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>(ms));
  return std::string(base) + millis + z;
}

void SetOutboxCompactionBound(std::size_t finishedCalls) { g_compactionBound.store(finishedCalls); }

std::size_t OutboxCompactionBound() { return g_compactionBound.load(); }

WalletFilesLock::~WalletFilesLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string WalletFilesLock::Take(const std::string& folder) {
  if (fd_ >= 0) return "";
  std::error_code ec;
  fs::path dir = folder.empty() ? fs::path(".") : fs::path(folder);
  fs::path shown = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  if (shown.empty()) shown = dir;
  const fs::path path = dir / kFileName;
  fs::create_directories(dir, ec);
  Fd f{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)};
  if (f.fd < 0) return "wallet files in " + shown.string() + " cannot be locked: " + sysError("open", path);
  if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK)
      return "wallet files in " + shown.string() + " cannot be locked: " + sysError("lock", path);
    // The holder writes its pid right after it locks: a start in that
    // moment finds no pid yet.
    char buf[32] = {0};
    const ssize_t n = ::pread(f.fd, buf, sizeof buf - 1, 0);
    std::string pid = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return "wallet files in " + shown.string() + " are in use by process " +
           (pid.empty() ? "(pid not written yet)" : pid) + " (" + path.string() + " is locked)";
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(f.fd, 0) != 0 || ::pwrite(f.fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    LOG_WARN("%s; the lock is held all the same", sysError("write", path));
  fd_ = f.fd;
  f.fd = -1;
  return "";
}

std::shared_ptr<WalletCall> WalletOutbox::Add(std::string url, std::string body, nlohmann::json meta) {
  auto call = std::make_shared<WalletCall>();
  call->url = std::move(url);
  call->body = std::move(body);
  call->meta = std::move(meta);
  std::lock_guard lock(pendingMu_);
  pending_.push_back(call);
  return call;
}

// Ids go on after the highest one already in a file, even one that recovery
// never saw (a process that writes before, or without, recovering).
std::string WalletOutbox::adopt(const std::string& path) {
  if (path == knownPath_) return "";
  knownPath_ = path;
  needNewline_ = false;
  open_.clear();
  finished_ = 0;
  FileText f = readFile(path);
  if (!f.error.empty()) return f.error;
  Scan s = scan(f.text, path);
  lastId_ = std::max(lastId_, s.lastId);
  needNewline_ = s.tornTail;
  // A file this process did not recover (or one it writes without
  // recovering) keeps its open calls through a compaction all the same.
  retained_.clear();
  heldBy_.clear();
  for (auto& [id, e] : s.calls) {
    releaseHolds(e.call);
    if (!finished(e)) {
      open_[id] = std::move(e.records);
      continue;
    }
    ++finished_;
    if (e.state == "done") retainHold(e.call, std::move(e.records));
  }
  return "";
}

std::string WalletOutbox::MarkSending(WalletCall& call, const std::string& path) {
  std::lock_guard file(fileMu_);
  std::string adoptError = adopt(path);
  std::vector<std::shared_ptr<WalletCall>> batch;
  {
    std::lock_guard lock(pendingMu_);
    batch.swap(pending_);
  }
  // A torn line must stay a line of its own, not swallow the next record.
  std::string out = needNewline_ ? "\n" : "";
  std::vector<std::pair<uint64_t, std::string>> written;
  // A call not handed over through Add, or one whose queued record an
  // earlier write failed to put into this file, is recorded here.
  bool recorded = call.id != 0 && open_.count(call.id) > 0;
  for (auto& c : batch) {
    if (c->id == 0) c->id = ++lastId_;  // a call put back keeps its id
    written.emplace_back(c->id, queuedRecord(*c) + "\n");
    recorded = recorded || c.get() == &call;
  }
  if (call.id == 0) call.id = ++lastId_;
  if (!recorded) written.emplace_back(call.id, queuedRecord(call) + "\n");
  const std::string sending = dumpJson(record(call.id, "sending")) + "\n";
  for (const auto& [_, text] : written) out += text;
  out += sending;
  std::string err = appendRecords(path, out, written, batch);
  if (!err.empty()) return err;
  open_[call.id] += sending;
  releaseHolds(call);
  return adoptError;
}

void WalletOutbox::putBack(std::vector<std::shared_ptr<WalletCall>>& batch) {
  // Their queued records may be missing: they are written again with the next
  // write (a record that did reach the disk is then read once, the copy is
  // ignored). What was written may end in a torn line.
  needNewline_ = true;
  std::lock_guard lock(pendingMu_);
  pending_.insert(pending_.begin(), batch.begin(), batch.end());
}

void WalletOutbox::Withdraw(const WalletCall& call) {
  std::lock_guard file(fileMu_);
  open_.erase(call.id);  // never sent: nothing of it is left to recover
  std::lock_guard lock(pendingMu_);
  std::erase_if(pending_, [&](const std::shared_ptr<WalletCall>& c) { return c.get() == &call; });
}

std::string WalletOutbox::WriteQueued(const std::string& path) {
  std::lock_guard file(fileMu_);
  std::string adoptError = adopt(path);
  std::vector<std::shared_ptr<WalletCall>> batch;
  {
    std::lock_guard lock(pendingMu_);
    batch.swap(pending_);
  }
  if (batch.empty()) return adoptError;
  std::string out = needNewline_ ? "\n" : "";
  std::vector<std::pair<uint64_t, std::string>> written;
  for (auto& c : batch) {
    if (c->id == 0) c->id = ++lastId_;
    written.emplace_back(c->id, queuedRecord(*c) + "\n");
    out += written.back().second;
  }
  std::string err = appendRecords(path, out, written, batch);
  if (!err.empty()) return err;
  return adoptError;
}

std::string WalletOutbox::appendRecords(const std::string& path, const std::string& out,
                                        std::vector<std::pair<uint64_t, std::string>>& written,
                                        std::vector<std::shared_ptr<WalletCall>>& batch) {
  std::string err = appendFile(path, out, true);
  if (!err.empty()) {
    putBack(batch);
    return err;
  }
  needNewline_ = false;
  for (auto& [id, text] : written) open_[id] = std::move(text);
  for (const auto& c : batch) releaseHolds(*c);
  return "";
}

namespace {

// The room use and user keys of an escrow meta ("run/room/gen/uid"), and its kind.
std::vector<std::string> escrowKeys(const nlohmann::json& meta, std::string& kind) {
  std::vector<std::string> keys;
  kind.clear();
  if (!meta.is_object() || !meta.contains("escrow") || !meta["escrow"].is_string() || !meta.contains("users") ||
      !meta["users"].is_array())
    return keys;
  kind = meta["escrow"].get<std::string>();
  const std::string use = meta.value("run", "") + "/" + std::to_string(meta.value("room", int64_t{0})) + "/" +
                          std::to_string(meta.value("gen", uint64_t{0})) + "/";
  for (const auto& u : meta["users"])
    if (u.is_object() && u.contains("uid") && u["uid"].is_string()) keys.push_back(use + u["uid"].get<std::string>());
  return keys;
}

}  // namespace

void WalletOutbox::retainHold(const WalletCall& call, std::string records) {
  std::string kind;
  std::vector<std::string> keys = escrowKeys(call.meta, kind);
  if (kind != "hold" || keys.empty()) return;
  Retained& r = retained_[call.id];
  r.records = std::move(records);
  for (const auto& k : keys) {
    if (heldBy_.count(k)) continue;
    heldBy_[k] = call.id;
    ++r.held;
  }
  if (r.held == 0) retained_.erase(call.id);
}

void WalletOutbox::releaseHolds(const WalletCall& call) {
  std::string kind;
  std::vector<std::string> keys = escrowKeys(call.meta, kind);
  if (kind != "release" && kind != "payout") return;
  for (const auto& k : keys) {
    auto it = heldBy_.find(k);
    if (it == heldBy_.end()) continue;
    auto r = retained_.find(it->second);
    if (r != retained_.end() && --r->second.held == 0) retained_.erase(r);
    heldBy_.erase(it);
  }
}

std::string WalletOutbox::MarkOutcome(const WalletCall& call, WalletOutcome outcome, const std::string& reason,
                                      bool listed, bool sync, const std::string& path) {
  std::lock_guard file(fileMu_);
  adopt(path);
  ojson r = record(call.id, stateName(outcome));
  if (outcome != WalletOutcome::Done) r["reason"] = reason;
  if (outcome == WalletOutcome::Unknown) r["listed"] = listed;
  const std::string line = dumpJson(r) + "\n";
  std::string err = appendFile(path, (needNewline_ ? "\n" : "") + line, sync);
  if (err.empty()) needNewline_ = false;
  // What a compaction keeps follows the outcome, written or not: the new
  // file then tells it where this append could not.
  ++finished_;
  if (outcome == WalletOutcome::Unknown && !listed) {
    if (auto open = open_.find(call.id); open != open_.end()) open->second += line;
  } else {
    if (auto open = open_.find(call.id); open != open_.end() && outcome == WalletOutcome::Done)
      retainHold(call, open->second + line);
    open_.erase(call.id);
  }
  return err;
}

std::size_t WalletOutbox::OpenCalls() {
  std::lock_guard file(fileMu_);
  return open_.size();
}

std::size_t WalletOutbox::FinishedSinceCompaction() {
  std::lock_guard file(fileMu_);
  return finished_;
}

void WalletOutbox::SetFileProbe(OutboxFileProbe probe) {
  std::lock_guard file(fileMu_);
  probe_ = std::move(probe);
}

std::string WalletOutbox::CompactIfDue(const std::string& path) {
  std::lock_guard file(fileMu_);
  if (std::string err = adopt(path); !err.empty()) return err;
  const std::size_t bound = OutboxCompactionBound();
  if (bound == 0 || finished_ < bound) return "";
  return compact(path);
}

std::string WalletOutbox::Compact(const std::string& path) {
  std::lock_guard file(fileMu_);
  if (std::string err = adopt(path); !err.empty()) return err;
  return compact(path);
}

std::string WalletOutbox::compact(const std::string& path) {
  ojson head;
  head["v"] = kVersion;
  head["lastId"] = lastId_;
  head["time"] = WalletRecordTime();
  std::string text = dumpJson(head) + "\n";
  for (const auto& [_, records] : open_) text += records;
  for (const auto& [_, r] : retained_) text += r.records;
  // Tried again only after as many calls again, so a failing disk is not
  // rewritten after every call; the old file stays whole meanwhile.
  finished_ = 0;
  if (std::string err = replaceFile(path, text, probe_); !err.empty()) return err;
  needNewline_ = false;
  return "";
}

std::string WalletOutbox::ListUnknown(const WalletCall& call, const std::string& reason, const std::string& time,
                                      const std::string& path) {
  std::lock_guard file(fileMu_);
  return appendFile(path, reconciliationLine(call, reason, time), true);
}

WalletRecovery WalletOutbox::Recover(const std::string& outboxPath, const std::string& unknownPath,
                                     const RecoveryPlanner& planner) {
  std::lock_guard file(fileMu_);
  WalletRecovery out;
  FileText f = readFile(outboxPath);
  if (!f.error.empty()) {
    out.error = f.error;
    return out;
  }
  Scan s;
  if (f.exists) s = scan(f.text, outboxPath);
  out.ignoredLines = s.ignored;

  RecoveryPlan plan;
  if (planner) {
    std::vector<FoundCall> found;
    found.reserve(s.calls.size());
    for (const auto& [id, e] : s.calls) found.push_back(FoundCall{e.call, e.state});
    plan = planner(found);
  }
  if (!f.exists && plan.add.empty()) {
    knownPath_ = outboxPath;
    needNewline_ = false;
    open_.clear();
    finished_ = 0;
    return out;
  }

  std::string listing;
  std::string kept;
  std::map<uint64_t, std::string> open;
  for (auto& [id, e] : s.calls) {
    if (e.state == "queued") {
      if (plan.drop.count(id)) {
        LOG_WARN("wallet outbox: call %d was never sent and is not needed any more; dropped", id);
        continue;
      }
      kept += e.queuedLine + "\n";
      open[id] = e.queuedLine + "\n";
      out.toSend.push_back(e.call);
    } else if (e.state == "sending" || (e.state == "unknown" && !e.listed)) {
      std::string reason = e.state == "sending" ? "the server stopped before the answer came" : e.reason;
      if (auto note = plan.notes.find(id); note != plan.notes.end()) reason += "; " + note->second;
      listing += reconciliationLine(e.call, reason, e.sendingTime.empty() ? WalletRecordTime() : e.sendingTime);
      ++out.listed;
    }
  }
  for (WalletCall& call : plan.add) {
    call.id = ++s.lastId;
    const std::string line = queuedRecord(call) + "\n";
    kept += line;
    open[call.id] = line;
    out.toSend.push_back(call);
  }
  // Listed before compaction: a crash in between lists a call twice, never
  // drops it from both files.
  if (!listing.empty()) {
    if (std::string err = appendFile(unknownPath, listing, true); !err.empty()) {
      out = WalletRecovery{};
      out.error = err;
      return out;
    }
  }
  ojson head;
  head["v"] = kVersion;
  head["lastId"] = s.lastId;
  head["time"] = WalletRecordTime();
  if (std::string err = replaceFile(outboxPath, dumpJson(head) + "\n" + kept); !err.empty()) {
    // The listing stays: the calls in it are unresolved either way.
    std::size_t listed = out.listed;
    out = WalletRecovery{};
    out.error = err;
    out.listed = listed;
    return out;
  }
  lastId_ = std::max(lastId_, s.lastId);
  knownPath_ = outboxPath;
  needNewline_ = false;
  open_ = std::move(open);
  retained_.clear();  // the fees of an earlier run are refunded by the calls just added
  heldBy_.clear();
  finished_ = 0;
  if (out.listed > 0)
    LOG_WARN(
        "wallet outbox: %d call(s) with unknown outcome listed in %s; check each with the platform, none is resent",
        out.listed, unknownPath);
  if (!out.toSend.empty()) LOG_INFO("wallet outbox: %d call(s) never sent are sent now", out.toSend.size());
  return out;
}

}  // namespace Utils
