/*
 * Turns game messages into length-prefixed frames and back, sends them to one connection or a
 * whole room, and runs incoming ones. Dispatch splits a message, finds its handler by id and calls
 * it under the game lock; answers are packed by packageData2 and handed to the connection's Write.
 * Room sends pack a frame once and find each receiver through the shared UserClientIds registry,
 * or through WatchConn for a player without a Uid. For several frames to one room, RoomReceivers
 * or LobbyReceivers collects the connections first and SendEach reuses that list.
 */
#include "GmWeb/Frame.h"

#include <exception>

#include "Base/Log/Log.h"
#include "Message.pb.h"
#include "MessageID.pb.h"
#include "Utils/Metrics.h"

namespace GmWeb {

// Needs at least 6 bytes, since the header is indexed unchecked; Dispatch tests this first. The
// body is whatever follows byte 6, whatever the length field says. Bytes 00 00 00 05 03 E9 plus
// three more give length 5, id 1001 and a 3-byte body.
Unpacked unpkgData2(std::string_view frame) {
  Unpacked u;
  // The step through unsigned char stops sign extension: where char is signed, a byte FF would
  // otherwise become FFFFFFFF and overwrite the other bytes in the OR.
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(frame[i])); };
  u.length = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  u.id = static_cast<uint16_t>((b(4) << 8) | b(5));
  u.body.assign(frame.substr(6));
  return u;
}

std::string packageData2(int16_t id, std::string_view body, int64_t length) {
  std::string frame(static_cast<size_t>(length) + 6, '\0');
  // The count covers the id and the body but not itself: a 3-byte body gives 5 here and a frame of
  // 9 bytes.
  uint32_t n = static_cast<uint32_t>(length + 2);
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
  uint16_t uid = static_cast<uint16_t>(id);
  frame[4] = static_cast<char>(uid >> 8);
  frame[5] = static_cast<char>(uid);
  // Callers here pass body.size() as `length`, so this overwrites the zero bytes and leaves the
  // frame's size unchanged.
  if (!body.empty()) frame.replace(6, body.size(), body);
  return frame;
}

void sendData(const ConnPtr& conn, int16_t id, const std::string& body) {
  try {
    std::string frame = packageData2(id, body, static_cast<int64_t>(body.size()));
    if (!conn) return;
    // Counted before the write, because the frame is moved away on the next line.
    Metrics::FrameOut(static_cast<uint16_t>(id), frame.size());
    conn->Write(std::move(frame));
  } catch (const std::exception&) {
    LOG_INFO("发送失败说明玩家断开连接不用管，进行局部异常捕获");
  }
}

void OnWriteFailed(const ConnPtr& conn) {
  // GameMutex is a plain std::mutex, so a thread that already holds it must not come here.
  std::lock_guard<std::mutex> lk(Module::GameMutex());
  auto player = Module::PlayerOf(conn);
  if (player && player->Status != Module::StIdle) {
    player->Status = Module::StIdle;
    LOG_INFO("请求退出");
  }
}

namespace {

// A broadcast packs its frame once and hands each receiver a copy. The
// connection is used where the registry holds it (as ConnOf finds it, without
// taking a reference): the game lock is held for the whole broadcast.
void Deliver(const Module::GamePlayer& p, int16_t id, const std::string& frame) {
  // Caught per receiver: a Write that throws costs this receiver its frame, and the caller's loop
  // goes on to the next.
  try {
    if (p.Uid.empty()) {
      if (auto watcher = p.WatchConn.lock()) {
        Metrics::FrameOut(static_cast<uint16_t>(id), frame.size());
        watcher->Write(frame);
      }
      return;
    }
    auto it = Module::UserClientIds.find(p.Uid);
    if (it != Module::UserClientIds.end() && it->second) {
      Metrics::FrameOut(static_cast<uint16_t>(id), frame.size());
      it->second->Write(frame);
    }
  } catch (const std::exception&) {
    LOG_INFO("发送失败说明玩家断开连接不用管，进行局部异常捕获");
  }
}

std::string Pack(int16_t id, const std::string& body) {
  return packageData2(id, body, static_cast<int64_t>(body.size()));
}

}  // namespace

void BroadInfo(const Module::RoomPtr& room, int16_t id, const std::string& body) {
  if (!room) return;
  const std::string frame = Pack(id, body);
  for (const auto& [_, p] : room->Players)
    if (p) Deliver(*p, id, frame);
  for (const auto& p : room->GzPlayers)
    if (p) Deliver(*p, id, frame);
}

namespace {

// A lobby entry still speaks for its user: a user who left for good, or who
// went on to another room, is not sent this room's news through the
// connection it uses now.
bool Member(const Module::RoomPtr& room, const Module::PlayerPtr& p) {
  if (!p) return false;
  // A different entry found under the same Uid means `p` is outdated. When none is found, the room
  // check below decides alone.
  if (auto now = Module::FindPlayer(p->Uid); now && now != p) return false;
  return !p->GameRoom || p->GameRoom == room;
}

}  // namespace

void BroadInfoRoom(const Module::RoomPtr& room, int16_t id, const std::string& body) {
  if (!room) return;
  const std::string frame = Pack(id, body);
  for (const auto& [_, p] : room->RoomPlayers) {
    if (!Member(room, p)) continue;
    LOG_INFO("房间内玩家%s", p->Uid);
    Deliver(*p, id, frame);
  }
}

void broadInfoExceptUid(const Module::RoomPtr& room, int16_t id, const std::string& body, const std::string& uid) {
  if (!room) return;
  const std::string frame = Pack(id, body);
  for (const auto& [_, p] : room->RoomPlayers)
    if (Member(room, p) && p->Uid != uid) Deliver(*p, id, frame);
}

namespace {

// Chooses the connection by the same rule as Deliver, so the two must change together. Unlike
// Deliver it returns an owning pointer, because the lists built from it are used after the lookup.
ConnPtr Reached(const Module::GamePlayer& p) {
  if (p.Uid.empty()) return p.WatchConn.lock();
  auto it = Module::UserClientIds.find(p.Uid);
  return it == Module::UserClientIds.end() ? nullptr : it->second;
}

}  // namespace

std::vector<ConnPtr> RoomReceivers(const Module::RoomPtr& room) {
  std::vector<ConnPtr> out;
  if (!room) return out;
  for (const auto& [_, p] : room->Players)
    if (p)
      if (auto c = Reached(*p)) out.push_back(std::move(c));
  for (const auto& p : room->GzPlayers)
    if (p)
      if (auto c = Reached(*p)) out.push_back(std::move(c));
  return out;
}

std::vector<ConnPtr> LobbyReceivers(const Module::RoomPtr& room) {
  std::vector<ConnPtr> out;
  if (!room) return out;
  for (const auto& [_, p] : room->RoomPlayers)
    if (Member(room, p))
      if (auto c = Reached(*p)) out.push_back(std::move(c));
  return out;
}

// Entries must not be null; RoomReceivers and LobbyReceivers leave out players without a
// connection.
void SendEach(const std::vector<ConnPtr>& to, int16_t id, const std::string& body) {
  if (to.empty()) return;
  const std::string frame = Pack(id, body);
  for (const auto& c : to) {
    try {
      Metrics::FrameOut(static_cast<uint16_t>(id), frame.size());
      c->Write(frame);
    } catch (const std::exception&) {
      LOG_INFO("发送失败说明玩家断开连接不用管，进行局部异常捕获");
    }
  }
}

void BroadErrorMsg(const std::string& text, const ConnPtr& conn) {
  KvMessage::PbErrorRsp rsp;
  rsp.set_messagedata(text);
  sendData(conn, KvMessage::Pb_Error_Rsp, rsp.SerializeAsString());
}

std::unordered_map<int16_t, Handler>& CmdExector() {
  // Built on the first call, so it can be filled without depending on the order of static
  // initialisation.
  static std::unordered_map<int16_t, Handler> table;
  return table;
}

bool Dispatch(const ConnPtr& conn, std::string_view message) {
  Metrics::FrameHandling handling(message);
  if (message.size() < 6) {
    STD_INFO("帧长度不足6字节，已忽略 len=%d", message.size());
    return true;
  }
  Unpacked u = unpkgData2(message);
  STD_INFO("msgId===%d", u.id);
  auto& table = CmdExector();
  // This lookup runs before the game lock is taken, so the table must be complete before messages
  // arrive. The cast mirrors packageData2: wire id 65535 is looked up as -1.
  auto it = table.find(static_cast<int16_t>(u.id));
  if (it == table.end()) {
    STD_INFO("未知消息id，已忽略 msgId=%d", u.id);
    return true;
  }
  try {
    // Taken only now, so short and unknown frames never wait for a running game. The stop is
    // tested after the wait, as it may have begun meanwhile.
    Metrics::GameLockHold lk(Module::GameMutex());
    // The server is stopping: the games are settled or refunded already.
    if (Module::Stopping()) return true;
    it->second(conn, u.body);
  } catch (const std::exception& e) {
    LOG_ERROR("消息处理异常 msgId=%d: %s", u.id, e.what());
    return false;
  }
  return true;
}

}  // namespace GmWeb
