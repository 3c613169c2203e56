/*
 * Writes and reads WebSocket frames on plain byte buffers, without touching a socket. The Append
 * functions add unmasked, unfragmented server frames to an output string. Reader::Next looks at
 * one client frame at the start of the buffer, checks its header, unmasks the payload in place and
 * reports an event; the caller passes over `used` bytes before the next call. Fragments gather in
 * message_ until the final one, while control frames may arrive in between without disturbing
 * them.
 */
#include "GmWeb/WsFrames.h"

#include <cstring>

namespace GmWeb::ws {

namespace {

uint8_t byteAt(const char* p, size_t i) { return static_cast<uint8_t>(p[i]); }

// Close codes a peer may send (what is not reserved or unassigned).
bool validCloseCode(uint16_t v) {
  switch (v) {
    case 1000:
    case 1001:
    case 1002:
    case 1003:
    case 1007:
    case 1008:
    case 1009:
    case 1010:
    case 1011:
    case 1012:
    case 1013:
      return true;
    case 1004:
    case 1005:
    case 1006:
    case 1014:
    case 1015:
      return false;
    default:
      break;
  }
  // 3000-3999 registered, 4000-4999 private; everything else is not a code
  // a peer may send (below 1000, unassigned, or 5000 and above).
  return v >= 3000 && v <= 4999;
}

void unmask(char* p, size_t n, const char key[4]) {
  size_t i = 0;
  // The key is repeated to eight bytes so that whole words can be XORed; memcpy allows any
  // alignment, and the byte order does not matter because key and data are loaded alike. The word
  // loop stops at a multiple of 8, so key[i & 3] continues in the right place for the tail.
  if (n >= 8) {
    uint64_t k8;
    char k[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
    std::memcpy(&k8, k, 8);
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      w ^= k8;
      std::memcpy(p + i, &w, 8);
    }
  }
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[i & 3]);
}

}  // namespace

void AppendHeader(std::string& out, Op op, size_t length) {
  char h[10];
  size_t n = 2;
  h[0] = static_cast<char>(0x80 | static_cast<uint8_t>(op));
  if (length < 126) {
    h[1] = static_cast<char>(length);
  } else if (length <= 0xffff) {
    // The extended length is big-endian: 300 is 0x012C, giving the bytes 126, 0x01, 0x2C.
    h[1] = 126;
    h[2] = static_cast<char>(length >> 8);
    h[3] = static_cast<char>(length);
    n = 4;
  } else {
    h[1] = 127;
    for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<char>(static_cast<uint64_t>(length) >> (56 - 8 * i));
    n = 10;
  }
  out.append(h, n);
}

void AppendFrame(std::string& out, Op op, std::string_view payload) {
  AppendHeader(out, op, payload.size());
  out.append(payload);
}

void AppendClose(std::string& out, uint16_t code) {
  // Code 0 stands for a close frame without a body, as 0 is no code that may be sent.
  if (code == 0) return AppendHeader(out, Op::Close, 0);
  const char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code)};
  AppendFrame(out, Op::Close, std::string_view(body, 2));
}

// Whole size of the frame that starts at `at`, header included. The view must hold the complete
// header; no mask key is counted, since AppendHeader writes none. A second byte of 126 followed by
// 0x01 0x2C gives 4 + 300 = 304.
size_t ServerFrameSize(std::string_view at) {
  const uint8_t len = byteAt(at.data(), 1) & 0x7f;
  if (len < 126) return 2 + len;
  if (len == 126) return 4 + ((size_t{byteAt(at.data(), 2)} << 8) | byteAt(at.data(), 3));
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | byteAt(at.data(), 2 + i);
  return 10 + static_cast<size_t>(n);
}

bool ValidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // ASCII runs, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      // The mask picks the top bit of each byte, so a word with any non-ASCII byte goes to the
      // bytewise path below.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // no overlong forms
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // A character cut off by the end of the text is invalid, and this test also keeps the reads
    // below in range.
    if (i + len > n) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

Reader::Event Reader::Next(char* data, size_t size, size_t& used) {
  Event e;
  // The payload of a joined message points into message_, so it lasts only until this next call.
  // The swap gives the memory back, where clear() could keep the capacity.
  if (!inMessage_ && !message_.empty()) std::string().swap(message_);  // the last message was handed out
  if (size < 2) return e;
  const uint8_t b0 = byteAt(data, 0);
  const uint8_t b1 = byteAt(data, 1);
  const bool fin = (b0 & 0x80) != 0;
  const bool rsv = (b0 & 0x70) != 0;
  const auto op = static_cast<Op>(b0 & 0x0f);
  const bool masked = (b1 & 0x80) != 0;
  uint64_t len = b1 & 0x7f;
  // Header size with extended length and mask key: a second byte of 0xFE means masked with length
  // 126, so 2 + 2 + 4 = 8.
  size_t pos = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + (masked ? 4 : 0);
  if (size < pos) return e;

  switch (op) {
    case Op::Binary:
    case Op::Text:
      if (inMessage_ || rsv) return fail(kProtocolError);
      break;
    case Op::Cont:
      if (!inMessage_ || rsv) return fail(kProtocolError);
      break;
    case Op::Close:
    case Op::Ping:
    case Op::Pong:
      if (!fin || len > 125 || rsv) return fail(kProtocolError);
      break;
    default:
      return fail(kProtocolError);
  }
  if (!masked) return fail(kProtocolError);  // every client frame is masked

  if (len == 126) {
    len = (uint64_t{byteAt(data, 2)} << 8) | byteAt(data, 3);
    if (len < 126) return fail(kProtocolError);  // lengths use the shortest form
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | byteAt(data, 2 + i);
    if (len < 65536) return fail(kProtocolError);
  }
  const char* key = data + pos - 4;
  if (op == Op::Text || op == Op::Binary || op == Op::Cont) {
    // Judged from the header alone, so an oversized frame is refused before its payload has
    // arrived. Testing len against max_ first keeps the subtraction from wrapping, and no sum is
    // formed that could overflow.
    const uint64_t before = op == Op::Cont ? message_.size() : 0;
    if (len > max_ || before > max_ - len) return fail(kTooBig);
  }
  // Unmasking has to wait for the whole frame: it changes the buffer in place, and a second pass
  // over the same bytes would mask them again.
  if (size - pos < len) return e;

  char* payload = data + pos;
  unmask(payload, static_cast<size_t>(len), key);
  used = pos + static_cast<size_t>(len);
  const std::string_view body(payload, static_cast<size_t>(len));

  switch (op) {
    case Op::Ping:
      e.kind = Event::Ping;
      e.payload = body;
      return e;
    case Op::Pong:
      e.kind = Event::Pong;
      e.payload = body;
      return e;
    case Op::Close: {
      // The peer's code is answered with the same code; no code, with 1000.
      e.kind = Event::Close;
      e.code = kNormal;
      // A close body is empty or starts with a two-byte code, so a single byte is malformed.
      if (body.size() == 1) return fail(kProtocolError);
      if (body.size() >= 2) {
        e.code = static_cast<uint16_t>((uint16_t{byteAt(payload, 0)} << 8) | byteAt(payload, 1));
        if (!validCloseCode(e.code) || !ValidUtf8(body.substr(2))) return fail(kProtocolError);
      }
      return e;
    }
    case Op::Text:
    case Op::Binary:
      if (!fin) {
        inMessage_ = true;
        binary_ = op == Op::Binary;
        message_.assign(body);
        e.kind = Event::Skip;
        return e;
      }
      if (op == Op::Text && !ValidUtf8(body)) return fail(kBadPayload);
      e.kind = Event::Message;
      e.binary = op == Op::Binary;
      e.payload = body;
      return e;
    default:  // a continuation
      message_.append(body);
      if (!fin) {
        e.kind = Event::Skip;
        return e;
      }
      inMessage_ = false;
      // Text is checked only once joined, because a fragment may end in the middle of a character.
      if (!binary_ && !ValidUtf8(message_)) return fail(kBadPayload);
      e.kind = Event::Message;
      e.binary = binary_;
      e.payload = message_;
      return e;
  }
}

}  // namespace GmWeb::ws
