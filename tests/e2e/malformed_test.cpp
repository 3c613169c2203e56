// One table of malformed inputs against one running server: WebSocket frames
// and messages, protobuf bodies, HTTP framing (lying lengths, partial and
// pipelined requests, huge headers, slow senders), query strings and table
// files. Each gets its documented answer, and after each the server still
// serves a client that was connected all along and a new one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ClientFrames.h"
#include "Message.pb.h"
#include "MessageID.pb.h"
#include "RawExchange.h"
#include "ServerProcess.h"
#include "WsClient.h"

namespace {

using testing_support::GameFrame;
using testing_support::HttpCall;
using testing_support::MaskedFrame;
using testing_support::ServerOptions;
using testing_support::ServerProcess;
using testing_support::WsClient;

// Passes its arguments on to RawExchange. Nearly all callers send one piece and keep the pause at
// 0; the slow sender alone passes a pause, with one piece per byte.
std::string exchange(int port, const std::vector<std::string>& pieces, int pauseMs = 0) {
  return testing_support::RawExchange(port, pieces, pauseMs);
}

// The status codes of every response in `raw`, comma-separated; "closed"
// when nothing came back.
std::string statuses(const std::string& raw) {
  // Static, so the pattern is compiled on the first call and outlives the iterators, which keep a
  // pointer to it. The group takes three digits and must be followed by a space, as in a status
  // line.
  static const std::regex status(R"(HTTP/1\.[01] (\d{3}) )");
  std::string out;
  // The search runs through all of `raw` without reading lengths, so a second pipelined response
  // is found wherever it begins: a 404 followed by a 200 gives "404,200".
  for (auto it = std::sregex_iterator(raw.begin(), raw.end(), status); it != std::sregex_iterator(); ++it)
    out += (out.empty() ? "" : ",") + (*it)[1].str();
  // "closed" is inferred from the lack of a status line, not read from the socket; bytes that hold
  // no status line give the same word.
  return out.empty() ? "closed" : out;
}

// `extra` must end each of its header lines with its own CRLF, because the last "\r\n" here is the
// blank line that closes the header. Without it the blank line would only end the last field and
// the request would stay incomplete.
std::string httpGet(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// What became of a WebSocket after a case: an error text, "open" (it still
// answers a heartbeat) or "closed".
std::string after(WsClient& c) {
  // Looks at one frame only. If it is not an error it is dropped, so a case whose proper answer is
  // another message has to read that answer itself, as the watch cases do.
  if (auto f = c.next(1500); f && f->id == KvMessage::Pb_Error_Rsp) {
    KvMessage::PbErrorRsp e;
    e.ParseFromString(f->body);
    // An error with an empty text comes out as "error " with its trailing blank, which still
    // differs from "open" and "closed".
    return "error " + e.messagedata();
  }
  // Silence alone cannot tell a message that was ignored from a dead connection, so a heartbeat is
  // sent and its answer decides.
  c.send(KvMessage::MSGID_Heartbeat_Push);
  if (c.waitFor(KvMessage::MSGID_Heartbeat_Push_Rsp, 3000)) return "open";
  // Asked only once the heartbeat went unanswered; "no answer" then means the client has not seen
  // the server close.
  return c.closedByServer() ? "closed" : "no answer";
}

// A watch request's answer: the watcher's game screen, or what after() says.
std::string watched(WsClient& c) {
  // Reads the first frame only, so anything the server sent ahead of the game screen would show up
  // in the result as "message" and its id.
  auto f = c.next(3000);
  if (!f) return "no answer";
  KvMessage::GetUserInfoRsp rsp;
  // A frame with the right id but a body that does not parse is reported the same way as a wrong
  // id.
  if (f->id != KvMessage::Get_User_Info_Rsp || !rsp.ParseFromString(f->body)) return "message " + std::to_string(f->id);
  // Presence decides, not the value: seat 0 is a real seat, so comparing with 0 would turn the
  // first player into a watcher.
  std::string out = rsp.has_selfseatid() ? "player" : "watching";
  if (rsp.has_countdown()) out += ", countdown " + std::to_string(rsp.countdown());
  return out;
}

// Upgrades on a raw socket, sends `frames` and describes the server's
// frames that came back: "pong abc", "binary 6", "close 1002".
std::string wsRaw(ServerProcess& s, const std::string& frames) {
  // The upgrade request and the frames go out as one piece, so the frames do not wait for the 101
  // and the server has to keep bytes that follow the header. The accept key in its answer is not
  // checked.
  const std::string raw = exchange(
      s.webPort(), {"GET /ping HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
                    frames});
  // The frames begin four bytes after this position, behind the blank line that ends the 101
  // response.
  const auto head = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 101", 0) != 0 || head == std::string::npos) return "no upgrade";
  std::string out;
  // Each pass needs the two fixed header bytes. The low four bits of the first are the opcode and
  // the low seven of the second the length. Server frames carry no mask, so the payload follows
  // the length directly.
  for (size_t at = head + 4; at + 2 <= raw.size();) {
    const uint8_t op = static_cast<uint8_t>(raw[at]) & 0x0f;
    uint64_t len = static_cast<uint8_t>(raw[at + 1]) & 0x7f;
    size_t pos = at + 2;
    // 126 announces a 16-bit length in the next two bytes, high byte first: 0x01 0x00 stands for
    // 256, and the payload then starts at the fifth byte.
    if (len == 126) {
      len = (static_cast<uint8_t>(raw[at + 2]) << 8) | static_cast<uint8_t>(raw[at + 3]);
      pos = at + 4;
    }
    // A frame cut off by the end of the data is left out; those before it are still reported.
    if (pos + len > raw.size()) break;
    const std::string body = raw.substr(pos, len);
    // A close body starts with its code, high byte first: 0x03 0xe8 is 3 * 256 + 232 = 1000. A
    // close with fewer than two body bytes reads "close 0". Opcodes other than close and pong give
    // their number and length, such as "op 2 6".
    std::string what = op == 8    ? "close " + std::to_string(body.size() >= 2 ? (static_cast<uint8_t>(body[0]) << 8) |
                                                                                     static_cast<uint8_t>(body[1])
                                                                               : 0)
                       : op == 10 ? "pong " + body
                                  : "op " + std::to_string(op) + " " + std::to_string(len);
    out += (out.empty() ? "" : ", ") + what;
    at = pos + len;
  }
  // "nothing" means that the upgrade succeeded but no whole frame followed, unlike "no upgrade"
  // above.
  return out.empty() ? "nothing" : out;
}

// `run` provokes the server and sums up its reaction in one string, which must equal `want`. The
// exception is a `want` of "error " with nothing after it, which accepts any error text.
struct Case {
  const char* name;
  std::function<std::string(ServerProcess&)> run;
  std::string want;
};

// Every call opens its own connection, so one that a case gets closed cannot affect the next case.
// `act` only sends; after() reads the outcome while the client is still alive.
std::string ws(ServerProcess& s, const std::function<void(WsClient&)>& act) {
  WsClient c(s.webPort());
  act(c);
  return after(c);
}

std::string reloadWith(ServerProcess& s, const std::string& table) {
  // The stream is a temporary, destroyed at the end of this statement, so the table is flushed and
  // closed before the reload request makes the server read it.
  std::ofstream(s.binDir() + "/Scp/Sz.csv", std::ios::trunc | std::ios::binary) << table;
  auto r = HttpCall(s.webPort(), "GET", "/dev/game/configReload");
  // Keeps what stands before the first comma, so a body starting {"code":666, gives {"code":666
  // without its closing brace. A body without a comma gives an empty code.
  std::string code = r.body.substr(0, r.body.find(',') == std::string::npos ? 0 : r.body.find(','));
  return std::to_string(r.status) + " " + code;
}

// Four head lines of six columns each; the cases append one data row, so a complete row has six
// cells.
const std::string kSzHead =
    "dice,,,,,\nINT,INT,INT,INT,INT,INT\nnote,,,,,\nDs,Weight,PlayerNum,FinialPlane,FinialArea,FinialPoint\n";

// The cases run in this order against one server and share its state and its Sz.csv. Outer lambdas
// capture `garbage` by value because they outlive this function; the inner ones may capture by
// reference, since ws() calls them before it returns.
std::vector<Case> cases() {
  // The length is given explicitly, as in the literals below that contain zero bytes: without it
  // the string would end at the first zero.
  const std::string garbage("\xff\xff\xff\xff\x0f", 5);
  return {
      // WebSocket messages and frames.
      {"empty message", [](auto& s) { return ws(s, [](WsClient& c) { c.sendRaw(""); }); }, "open"},
      {"five bytes", [](auto& s) { return ws(s, [](WsClient& c) { c.sendRaw(std::string("\0\0\0\2\0", 5)); }); },
       "open"},
      {"id 0", [](auto& s) { return ws(s, [](WsClient& c) { c.send(0); }); }, "open"},
      {"id 2, declared only", [](auto& s) { return ws(s, [](WsClient& c) { c.send(2); }); }, "open"},
      {"a server-to-client id", [](auto& s) { return ws(s, [](WsClient& c) { c.send(64); }); }, "open"},
      {"id 65535", [](auto& s) { return ws(s, [](WsClient& c) { c.send(65535, std::string("x")); }); }, "open"},
      {"length field lying high", [](auto& s) { return ws(s, [](WsClient& c) { c.sendRaw(GameFrame(1, "", 1000000)); }); },
       "open"},
      {"length field lying low",
       [](auto& s) { return ws(s, [](WsClient& c) { c.sendRaw(GameFrame(46, std::string(40, 'x'), 0)); }); },
       "error 没有该房间信息"},
      {"text message", [](auto& s) { return ws(s, [](WsClient& c) { c.sendText("hello"); }); }, "open"},
      {"message over 1 MiB",
       [](auto& s) { return ws(s, [](WsClient& c) { c.send(1, std::string((1 << 20) + 1, 'x')); }); }, "closed"},
      {"heartbeat with a body", [](auto& s) { return ws(s, [&](WsClient& c) { c.send(1, std::string("\x08\x01")); }); },
       "open"},
      // The frame layer's answers.
      {"close code 5000", [](auto& s) { return wsRaw(s, MaskedFrame(0x88, std::string("\x13\x88", 2))); }, "close 1002"},
      {"close code 4999", [](auto& s) { return wsRaw(s, MaskedFrame(0x88, std::string("\x13\x87", 2))); }, "close 4999"},
      {"ping, then close",
       [](auto& s) { return wsRaw(s, MaskedFrame(0x89, "abc") + MaskedFrame(0x88, std::string("\x03\xe8", 2))); },
       "pong abc, close 1000"},
      {"frame over 1 MiB declared", [](auto& s) { return wsRaw(s, MaskedFrame(0x82, "x", 2u << 20)); }, "close 1009"},
      {"unmasked frame", [](auto& s) { return wsRaw(s, std::string("\x82\x01x", 3)); }, "close 1002"},
      // Bodies that do not decode, or decode to nonsense.
      {"room info, undecodable body", [garbage](auto& s) { return ws(s, [&](WsClient& c) { c.send(46, garbage); }); },
       "error 没有该房间信息"},
      {"room info, room beyond the pool",
       [](auto& s) {
         // The number fits an unsigned 32-bit field but not a signed one, where it would wrap to
         // -294967296 and slip past a check of the upper bound alone.
         return ws(s, [](WsClient& c) {
           KvMessage::RoomInfoReq r;
           r.set_roomid(4000000000u);
           r.set_uid("1");
           c.send(46, r);
         });
       },
       "error 没有该房间信息"},
      {"room info, uid not UTF-8",
       [](auto& s) { return ws(s, [](WsClient& c) { c.send(46, std::string("\x08\x01\x12\x02\xc3\x28", 6)); }); },
       "error 该房间还不能使用"},
      {"move without a player", [garbage](auto& s) { return ws(s, [&](WsClient& c) { c.send(6, garbage); }); },
       "error "},
      {"take-off without a player", [garbage](auto& s) { return ws(s, [&](WsClient& c) { c.send(9, garbage); }); },
       "error "},
      {"throw without a player", [](auto& s) { return ws(s, [](WsClient& c) { c.send(5, std::string("\xff")); }); },
       "error 该玩家已退出"},
      // Requests that name nobody the server knows, or a room nobody opened.
      {"quit without a player", [](auto& s) { return ws(s, [](WsClient& c) { c.send(16); }); }, "open"},
      {"watch a room of the pool nobody opened",
       [](auto& s) {
         // Uses its own client instead of ws(), because after() would drop the game screen that is
         // the expected answer here.
         WsClient c(s.webPort());
         KvMessage::GetUserInfoReq r;
         r.set_roomid(50);
         c.send(3, r);
         return watched(c);
       },
       "watching, countdown 10"},
      {"watch with a user id that is no number",
       [](auto& s) {
         WsClient c(s.webPort());
         KvMessage::GetUserInfoReq r;
         r.set_uid("abc");
         r.set_roomid(50);
         c.send(3, r);
         return watched(c);
       },
       "watching, countdown 10"},
      {"watch a room beyond the pool",
       [](auto& s) {
         return ws(s, [](WsClient& c) {
           KvMessage::GetUserInfoReq r;
           r.set_roomid(4000000000u);
           c.send(3, r);
         });
       },
       "error 没有该房间信息"},
      {"seat in a room by a user who never opened its lobby",
       [](auto& s) {
         // The creator's client is declared first and so stays connected until the guest is done.
         // The creator never sits down, which leaves seat 0 for the guest.
         WsClient c(s.webPort());
         KvMessage::CreateGameReq create;
         create.set_mode(1);
         create.set_playernum(2);
         create.set_admissionfee(10);
         create.set_uid("7001");
         create.set_money(0);
         c.send(KvMessage::Create_Game_Req, create);
         auto made = c.waitMessage<KvMessage::CreateGameRsp>(KvMessage::Create_Game_Rsp);
         if (!made) return std::string("no room");
         WsClient guest(s.webPort());
         KvMessage::JoinRoomReq join;
         join.set_uid("7002");
         // The room number is taken from the answer, so the case does not depend on which rooms
         // are already in use.
         join.set_roomid(made->roomid());
         guest.send(KvMessage::Join_Room_Req, join);
         auto f = guest.next(3000);
         KvMessage::PbErrorRsp refused;
         if (f && f->id == KvMessage::Pb_Error_Rsp && refused.ParseFromString(f->body))
           return "error " + refused.messagedata();
         KvMessage::JoinRoomInfoRsp seat;
         if (!f || f->id != KvMessage::Room_Join_User_Rsp || !seat.ParseFromString(f->body)) return std::string("?");
         // An announcement can come without a seat, so "none" is kept apart from seat 0.
         return seat.playerid() + " seated at " + (seat.has_seatid() ? std::to_string(seat.seatid()) : "none");
       },
       "7002 seated at 0"},
      {"text relay without a player",
       [](auto& s) { return ws(s, [](WsClient& c) { c.send(62, std::string(100000, 'x')); }); }, "open"},
      // HTTP framing.
      {"unknown path", [](auto& s) { return statuses(exchange(s.webPort(), {httpGet("/nowhere")})); }, "404"},
      {"query string of nonsense",
       [](auto& s) { return statuses(exchange(s.webPort(), {httpGet("/dev/game/configReload?%zz&&==&a=%00")})); },
       "200"},
      {"pipelined requests",
       [](auto& s) {
         // Both requests travel in one piece, and the expected "404,200" also fixes the order of
         // the answers.
         return statuses(exchange(s.webPort(), {httpGet("/nowhere") + httpGet("/dev/game/configReload")}));
       },
       "404,200"},
      {"slow sender",
       [](auto& s) {
         std::string req = httpGet("/nowhere");
         std::vector<std::string> bytes;
         // One string per character: the 42 bytes of this request become 42 pieces, with breaks
         // even between CR and LF.
         for (char ch : req) bytes.emplace_back(1, ch);
         return statuses(exchange(s.webPort(), bytes, 5));
       },
       "404"},
      {"request line of garbage",
       [](auto& s) { return statuses(exchange(s.webPort(), {"\x01\x02 nonsense\r\n\r\n"})); }, "closed"},
      {"header of 100 KiB",
       [](auto& s) {
         // 100 << 10 is 102400 characters of header value.
         return statuses(
             exchange(s.webPort(), {httpGet("/nowhere", "X-Big: " + std::string(100 << 10, 'a') + "\r\n")}));
       },
       "431"},
      {"body over 1 MiB announced",
       [](auto& s) {
         // Only one body byte is sent, so the 413 has to come from the announced 2000000, which is
         // above 1048576, and not from data received.
         return statuses(
             exchange(s.webPort(), {"POST /nowhere HTTP/1.1\r\nHost: a\r\nContent-Length: 2000000\r\n\r\nx"}));
       },
       "413"},
      {"HEAD of a page",
       [](auto& s) {
         const std::string raw = exchange(s.webPort(), {"HEAD /nowhere HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"});
         // The length a GET would get, and no body after the header.
         const bool bodyless = raw.size() >= 4 && raw.compare(raw.size() - 4, 4, "\r\n\r\n") == 0;
         // Puts three findings into one string, so a failure shows which of status, length and
         // missing body was wrong.
         return statuses(raw) + (raw.find("Content-Length: 18\r\n") != std::string::npos ? " length 18" : " no length") +
                (bodyless ? " no body" : " a body");
       },
       "404 length 18 no body"},
      {"length lying high, then the client goes",
       [](auto& s) {
         // Announces 50 bytes and sends 3, so the request never becomes complete and no status
         // line may come back.
         return statuses(exchange(s.webPort(), {"POST /nowhere HTTP/1.1\r\nHost: a\r\nContent-Length: 50\r\n\r\nabc"}));
       },
       "closed"},
      {"negative length",
       [](auto& s) {
         return statuses(exchange(s.webPort(), {"POST /nowhere HTTP/1.1\r\nHost: a\r\nContent-Length: -5\r\n\r\n"}));
       },
       "closed"},
      {"bad chunk size",
       [](auto& s) {
         // Chunk sizes are hexadecimal, so "zz" is no size at all.
         return statuses(exchange(
             s.webPort(),
             {"POST /nowhere HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"}));
       },
       "closed"},
      {"half a request line", [](auto& s) { return statuses(exchange(s.webPort(), {"GET /dev/ga"})); }, "closed"},
      {"HTTP/1.0 without Host",
       [](auto& s) { return statuses(exchange(s.webPort(), {"GET /dev/game/configReload HTTP/1.0\r\n\r\n"})); }, "200"},
      {"/ping without upgrade headers", [](auto& s) { return statuses(exchange(s.webPort(), {httpGet("/ping")})); },
       "400"},
      {"/ping with a bad WebSocket version",
       [](auto& s) {
         // Apart from Host, the headers match the upgrade that wsRaw() sends; only the version
         // differs from 13, so the 426 can be put down to it.
         return statuses(exchange(s.webPort(), {httpGet("/ping",
                                                        "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                                                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                                        "Sec-WebSocket-Version: 7\r\n")}));
       },
       "426"},
      // Table files on reload: refused with 666, the old rows stay.
      {"dice weight of letters", [](auto& s) { return reloadWith(s, kSzHead + "1,abc,1,2,0,0\n"); },
       "200 {\"code\":666"},
      {"dice row one cell short", [](auto& s) { return reloadWith(s, kSzHead + "1,10000,1,2,0\n"); },
       "200 {\"code\":666"},
      {"dice cell with an open quote", [](auto& s) { return reloadWith(s, kSzHead + "1,\"10000,1,2,0,0\n"); },
       "200 {\"code\":666"},
      {"dice table without names", [](auto& s) { return reloadWith(s, "dice\nINT\n"); }, "200 {\"code\":666"},
  };
}

// Runs the whole table against one server process, so damage left by a case shows in the checks
// after it or in a later case. The checks inside the loop are EXPECTs: one failure does not keep
// the remaining cases from running.
TEST(MalformedInput, EachGetsItsAnswerAndTheServerServesOn) {
  ServerOptions o;
  o.secondMs = 50;
  o.env = {{"VANTOR_IDLE_SECONDS", "600"}};  // no case is cut short for silence
  ServerProcess server(o);
  server.start();
  const std::string goodTable = testing_support::SzCsvFair();
  // Connected before the first case and kept to the end, so it would notice a restart or a dropped
  // connection that a new client could not see.
  WsClient witness(server.webPort());
  const auto all = cases();
  // Guards against a table that has lost its entries, with which the loop would pass without
  // testing much.
  ASSERT_GE(all.size(), 30u);
  for (const auto& c : all) {
    // Adds the case name to each failure below, the witness checks included, whose own messages
    // would not say which case came before.
    SCOPED_TRACE(c.name);
    const std::string got = c.run(server);
    // The move and take-off cases want an error without fixing its text, so only the prefix is
    // compared.
    if (c.want == "error ")
      EXPECT_EQ(got.rfind("error ", 0), 0u) << got;
    else
      EXPECT_EQ(got, c.want);
    // The connection that was there all along, and a new one, are served.
    witness.send(KvMessage::MSGID_Heartbeat_Push);
    EXPECT_TRUE(witness.waitFor(KvMessage::MSGID_Heartbeat_Push_Rsp));
    EXPECT_EQ(HttpCall(server.webPort(), "GET", "/nowhere").status, 404);
  }
  // The refused tables left the old rows in force; a good one loads again.
  EXPECT_EQ(reloadWith(server, goodTable), "200 {\"code\":200");
  // The witness is still connected here, so the server must exit with 0 while it has an open
  // client.
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
