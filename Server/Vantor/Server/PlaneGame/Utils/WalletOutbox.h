#pragma once
// The durable wallet outbox. Every wallet call is on disk before its request
// goes out, so a crash or a kill never loses a call without a trace, and a call
// whose outcome is unknown is listed for the operator instead of being sent a
// second time (the platform may already have applied it).
//
// The outbox file holds JSON lines, one record per line, each written with a
// single append. Only the thread that sends wallet calls writes it; a game
// thread only hands a call over in memory. Record format, version 1:
//
//   {"v":1,"id":7,"state":"queued","time":T,"url":U,"body":{...},"meta":{...}}
//       The call as it is sent. "body" is the request body as JSON; a body that
//       is not JSON, or that would not encode back to the very bytes the
//       signature covers, is kept as the string "bodyText" instead. "meta" is
//       present only when the caller gave one and is kept verbatim.
//   {"v":1,"id":7,"state":"sending","time":T}
//       Synced to disk, together with the queued records of every call waiting
//       at that moment, before the request goes out.
//   {"v":1,"id":7,"state":"done","time":T}
//       Answered with code 200.
//   {"v":1,"id":7,"state":"failed","time":T,"reason":R}
//       Certainly not applied: an answer whose code is not 200, or a transport
//       error before any byte of the request was sent.
//   {"v":1,"id":7,"state":"unknown","time":T,"reason":R,"listed":true}
//       The request went out and no answer came back. "listed" tells whether
//       the call already stands in the reconciliation list.
//   {"v":1,"lastId":7,"time":T}
//       First line of a compacted file; ids go on after it.
//
// T is local time, e.g. 2024-03-01T09:05:07.042+08:00. Ids grow across
// restarts. The last record of an id is its state. Secrets are never written.
//
// Recovery at start: a call whose last state is "queued" was never attempted
// and is sent again; "sending", and "unknown" not yet listed, go to the
// reconciliation list once; the file is then rewritten to hold only the calls
// still to be sent. A torn last line (crash mid-write) is ignored.
//
// While running, the file is compacted the same way once enough calls have
// finished since the last time: a new file with the header line and every
// record of each call not finished yet (queued, sending, or unknown and not
// yet listed) replaces the old one by rename, so that a crash at any moment
// leaves one whole file, the old or the new.
//
// One process per folder: a second server on the same files would recover
// (refund, rewrite) the first one's calls. WalletFilesLock keeps them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace Utils {

// One wallet call as the outbox keeps it.
struct WalletCall {
  uint64_t id = 0;  // 0 until its queued record is written
  std::string url;
  std::string body;     // the exact bytes that are signed and sent
  nlohmann::json meta;  // null when the caller gave none
};

enum class WalletOutcome { Done, Failed, Unknown };

// What recovery found. On error the outbox file is left as it was and
// nothing is to be sent.
struct WalletRecovery {
  std::string error;
  std::vector<WalletCall> toSend;  // never attempted, in id order, ids kept
  std::size_t listed = 0;          // calls newly added to the reconciliation list
  std::size_t ignoredLines = 0;    // torn or unreadable lines
};

// One call of the outbox as recovery found it, with the state of its last record.
struct FoundCall {
  WalletCall call;
  std::string state;  // queued, sending, done, failed or unknown
};

// What the owner of the calls decides at start, from every call still in the
// outbox (in id order): never-attempted calls not to send after all, new calls
// to send (url, body, meta; ids are given here), and words to add to the
// reconciliation reason of calls listed now.
struct RecoveryPlan {
  std::set<uint64_t> drop;
  std::vector<WalletCall> add;
  std::map<uint64_t, std::string> notes;
};
using RecoveryPlanner = std::function<RecoveryPlan(const std::vector<FoundCall>&)>;

// Time stamp of every wallet record (outbox, journal, reconciliation list).
std::string WalletRecordTime();

// An exclusive flock on <folder>/wallet_outbox.lock, held until the object
// goes (or the process ends; the kernel lets go of it then, whatever the end).
// The holder writes its pid into the file once it has the lock.
class WalletFilesLock {
 public:
  WalletFilesLock() = default;
  ~WalletFilesLock();
  WalletFilesLock(const WalletFilesLock&) = delete;
  WalletFilesLock& operator=(const WalletFilesLock&) = delete;

  // "" once held (also when this object holds it already); otherwise why
  // not, naming the folder and, when another process holds the lock, its pid.
  // Changes no file but the lock file.
  std::string Take(const std::string& folder);
  bool Held() const { return fd_ >= 0; }

  static constexpr const char* kFileName = "wallet_outbox.lock";

 private:
  int fd_ = -1;
};

// Calls finished since the last compaction that make the outbox compact
// itself (10000 unless set; 0 never compacts while running). Every outbox of
// the process reads it.
void SetOutboxCompactionBound(std::size_t finishedCalls);
std::size_t OutboxCompactionBound();

// The file operations of a compaction, in the order they are made; a probe
// sees each one before it is made. Tests use it to stop a compaction at any
// step as a crash would.
enum class OutboxFileOp { WriteTemp, SyncTemp, Rename, SyncFolder };
using OutboxFileProbe = std::function<bool(OutboxFileOp op)>;  // false: stop here

// Thread-safe. Add never touches the disk; every other member writes and may
// block on it, so none of them may run on a game thread or under the game lock.
class WalletOutbox {
 public:
  // Hands a call over; its queued record is written by the next MarkSending.
  std::shared_ptr<WalletCall> Add(std::string url, std::string body, nlohmann::json meta);

  // Writes the queued records of every call added and not yet written, then
  // the sending record of `call`, and syncs them in one go. Returns "" or what
  // went wrong: the calls are then not on disk and must not be sent; those
  // added through Add are kept for the next write.
  std::string MarkSending(WalletCall& call, const std::string& path);

  // A call handed over and not written is given up: it will never be written
  // (a charge whose record could not be made fails instead).
  void Withdraw(const WalletCall& call);

  // Writes the queued records of every call added and not yet written, and
  // syncs them: they are then sent at the next start (a stop that cannot wait
  // for them). Returns "" or what went wrong.
  std::string WriteQueued(const std::string& path);

  // Appends the outcome. Without `sync` the record reaches the disk with the
  // next synced write; losing it in a crash only lists the call for the
  // operator, it never sends it again.
  std::string MarkOutcome(const WalletCall& call, WalletOutcome outcome, const std::string& reason, bool listed,
                          bool sync, const std::string& path);

  // Appends {"time","id","url","body","reason"} to the reconciliation list at
  // `path` and syncs it.
  std::string ListUnknown(const WalletCall& call, const std::string& reason, const std::string& time,
                          const std::string& path);

  // Reads the outbox at `outboxPath`, lists the calls of unknown outcome in
  // `unknownPath` and compacts the outbox. A missing outbox is an empty one.
  // `planner`, when given, may drop never-attempted calls and add new ones;
  // the added calls are in the compacted file before it replaces the old one,
  // so they are sent once whatever happens next. Nothing of this object may
  // be in flight while it runs.
  WalletRecovery Recover(const std::string& outboxPath, const std::string& unknownPath,
                         const RecoveryPlanner& planner = {});

  // Compacts the outbox once OutboxCompactionBound() calls have finished
  // since the last compaction (or recovery). Run by the thread that sends
  // the calls, between two of them: the rewrite costs the records of the calls
  // still open, which are few. Returns "" or what went wrong (the old file is
  // then left whole).
  std::string CompactIfDue(const std::string& path);
  // Compacts now.
  std::string Compact(const std::string& path);

  // Calls whose records a compaction keeps, and calls finished since the last
  // one (for tests and the benchmark).
  std::size_t OpenCalls();
  std::size_t FinishedSinceCompaction();

  // Tests: see OutboxFileOp.
  void SetFileProbe(OutboxFileProbe probe);

 private:
  std::string adopt(const std::string& path);
  void putBack(std::vector<std::shared_ptr<WalletCall>>& batch);
  // Appends `out` to the file. Written, the queued records in `written`
  // become their calls' open records and the batch's holds are released;
  // not written, the batch goes back to the queue and the error is returned.
  std::string appendRecords(const std::string& path, const std::string& out,
                            std::vector<std::pair<uint64_t, std::string>>& written,
                            std::vector<std::shared_ptr<WalletCall>>& batch);
  std::string compact(const std::string& path);

  std::mutex pendingMu_;  // held for list operations only, never across a write
  std::vector<std::shared_ptr<WalletCall>> pending_;

  std::mutex fileMu_;  // order: fileMu_, then pendingMu_
  uint64_t lastId_ = 0;
  std::string knownPath_;     // the file lastId_ has been read from
  bool needNewline_ = false;  // knownPath_ ends in a torn line
  // The records in knownPath_ of every call not finished yet, by id: what a
  // compacted file must hold for recovery to find them as they are.
  std::map<uint64_t, std::string> open_;
  std::size_t finished_ = 0;  // calls finished since the file was last rewritten
  // Finished calls a compaction must keep all the same: a charge answered 200
  // (meta {"escrow":"hold"}) whose fee no written release or payout of the
  // same room use covers yet is what recovery refunds after a crash. By id:
  // its records and how many of its users are still held; and by "use/uid"
  // the charge that holds that user's fee.
  struct Retained {
    std::string records;
    std::size_t held = 0;
  };
  std::map<uint64_t, Retained> retained_;
  std::map<std::string, uint64_t> heldBy_;
  void retainHold(const WalletCall& call, std::string records);
  void releaseHolds(const WalletCall& call);
  OutboxFileProbe probe_;
};

}  // namespace Utils
