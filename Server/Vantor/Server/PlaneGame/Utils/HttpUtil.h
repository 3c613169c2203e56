#pragma once
// Client of the platform's back end: wallet operations (charge, refund,
// payout) and chat-room broadcasts, plus the local user-data answer.
//
// The game lock must never be held across a network call, so game code uses
// the queued operations: wallet calls (Rcfcz, PostWallet) go to one background
// worker that runs them one after the other in the order they were queued;
// broadcasts (ChatRoomBroadcastAsync) go to a worker of their own behind a
// bounded queue (ChatRoom.h), so that no wallet call waits behind one. The
// synchronous calls (PostData, ChatRoomBroadcast) block for up to 2 seconds
// and are for those workers and for callers that hold no lock.
//
// Results are only logged. Every wallet call passes through the durable
// outbox (Utils/WalletOutbox.h) before it is sent; one that certainly failed is
// also appended to the wallet journal, one whose outcome is unknown to the
// reconciliation list, so money is never lost silently nor paid twice.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/ChatRoom.h"
#include "Utils/WalletOutbox.h"

namespace Utils {

// One wallet entry. type: 1 credit (refund, prize), 2 debit (admission fee).
struct UserInfo {
  int64_t goldCoins = 0;
  int type = 0;
  int64_t userId = 0;
};

// Wallet request body: {"gameType":1,"userWallets":[{"goldCoins":..,"type":..,"userId":..}]}.
struct UserInfoReq {
  int gameType = 1;
  std::vector<UserInfo> userWallets;
};

// One user row of a back-end answer.
struct UserInfoDataRsp {
  int64_t userId = 0;
  int64_t userNo = 0;
  std::string nickName;
  std::string avatar;
  int64_t gender = 0;
  int64_t goldCoins = 0;
};

// Back-end answer. code 200 is success; 0 when the body did not decode.
struct UserInfoRsp {
  int64_t code = 0;
  std::string msg;
  std::vector<UserInfoDataRsp> data;
};

// Chat-room broadcast body.
struct RoomReq {
  int64_t roomId = 0;
  int broadcastType = 0;
  int gameType = 1;
  int64_t gameChatRoomId = 0;
  std::string gameIcon;
  std::string gameName = "zemo";
};

// Compact JSON with the keys in the order the back end's signature expects.
std::string EncodeUserInfoReq(const UserInfoReq& req);
std::string EncodeRoomReq(const RoomReq& req);
// Keys match without regard to case; a body that is not a JSON object, or a
// field of the wrong type, leaves that part at its zero value (code 0).
UserInfoRsp DecodeUserInfoRsp(std::string_view body);
// The answer as its field values in braces: {200 ok [{1 2 nick url 0 100}]}.
std::string ToString(const UserInfoRsp& rsp);

// A user id text as the back end's number: its decimal value, 0 when the
// text is not a whole decimal number that fits.
int64_t UidNumber(std::string_view uid);

// Base address of the back end (ServerConf BaseURL, ending in "/"), set at
// start-up. Broadcasts go to BaseURL() + "api/inner/chatRoomBroadcast".
void SetBaseURL(std::string url);
std::string BaseURL();

// Where failed wallet calls are journalled; "../Log/wallet_journal.log" by
// default (Bin/Log seen from Bin/Server). The outbox and the reconciliation
// list live in the same folder, so this moves all three.
void SetWalletJournalPath(std::string path);
std::string WalletJournalPath();
// <journal folder>/wallet_outbox.log and <journal folder>/wallet_unknown.log.
std::string WalletOutboxPath();
std::string WalletUnknownPath();

// Start-up, before any wallet call is queued: calls of the outbox never
// attempted are queued again, calls of unknown outcome are listed for the
// operator (never resent), and the outbox is compacted. Returns "" or why the
// outbox could not be recovered.
std::string WalletRecover();
// Who decides, at recovery, what the calls found in the outbox still need
// (set before WalletRecover; see WalletOutbox.h).
void SetWalletRecoveryPlanner(RecoveryPlanner planner);

// Synchronous signed wallet call to Base::settings().walletUrl, recorded in
// the outbox like a queued one. Returns 200 when the answer's code is 200,
// otherwise 666.
int PostData(const std::string& body);

// Synchronous chat-room broadcast. Returns the decoded answer, code 666 when
// the call did not complete, code 0 when the answer was not JSON.
UserInfoRsp ChatRoomBroadcast(int64_t chatRoomId, int broadcastType, int64_t gameRoomId);

// User data answered locally, without a network call: code 200 and one row
// with the given nickname and avatar and a balance of 1000000.
UserInfoRsp GetFbData(int64_t uid, const std::string& avatar, const std::string& nick, uint32_t money);

// Queued operations (run by the wallet worker, in order).
// One-entry wallet call for a user id text; type 1 credit, 2 debit.
void Rcfcz(const std::string& uid, uint32_t amount, int type);
// One wallet call carrying all entries (gameType 1).
void PostWallet(const std::vector<UserInfo>& entries);
// The same, with a JSON object kept verbatim beside the call in the outbox
// (never sent).
// They return the call; its outbox id is set by the worker when the call is
// recorded, so it may only be read in a task run by AfterWalletCalls.
// `onAnswer`, when given, is called on the wallet worker with the call's
// outcome: Done when answered 200; Failed when refused, or not sent because
// its outbox record could not be written; Unknown when no answer came. It
// must be short and must not wait for the game lock (post to the game).
std::shared_ptr<const WalletCall> Rcfcz(const std::string& uid, uint32_t amount, int type, nlohmann::json meta,
                                        std::function<void(WalletOutcome)> onAnswer = {});
std::shared_ptr<const WalletCall> PostWallet(const std::vector<UserInfo>& entries, nlohmann::json meta);
// Runs `task` on the wallet worker once every call queued so far has run.
// It must be short: the wallet calls behind it wait for it.
void AfterWalletCalls(std::function<void()> task);

// Queued broadcast, run by the chat-room worker (ChatRoom.h) in the order
// queued, or dropped when its queue is full; when the answer's code is not
// 200, logs failLog.
void ChatRoomBroadcastAsync(int64_t chatRoomId, int broadcastType, int64_t gameRoomId, std::string failLog);

// Wallet calls queued and not yet started (the one being sent is not
// counted). Read without waiting for the worker.
int64_t WalletBacklog();

// Credits not sent because their outbox record could not be written; they are
// retried every few seconds and the server is not ready while there are any.
int64_t WalletUnwritten();

// Blocks until every call queued so far has run and its outcome is on disk.
// Must not be called from a queued call, nor while holding the game lock.
void WalletFlush();
// The final flush of a stop: waits at most `limit`. When the queue has not
// run dry by then, nothing more is sent and every call not sent stays in the
// outbox as never attempted, to be sent at the next start. Returns whether
// the queue ran dry.
bool WalletFlushFor(std::chrono::milliseconds limit);
// Runs what is queued, then stops the worker thread. A later queued call
// starts it again.
void WalletShutdown();

}  // namespace Utils
