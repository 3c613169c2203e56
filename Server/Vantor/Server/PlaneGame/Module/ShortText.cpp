/*
 * Builds the log text of three game messages by appending "name: value" pieces to one string, with
 * a flag beside it that says whether the hand-built text may be used. Each ShortText walks its
 * message's fields in a fixed order, hands the repeated players to a shared helper, and ends in
 * Finish. There the flag decides: the built text is returned, or it is dropped and protobuf prints
 * the whole message.
 */
#include "Module/ShortText.h"

#include <google/protobuf/unknown_field_set.h>

#include <charconv>

#include "Message.pb.h"

namespace Module {

namespace {

// Fields in field-number order, each followed by one space; nested messages
// as "name { ... } ". The last space goes at the end, as ShortDebugString
// trims it.
class Line {
 public:
  Line() { out_.reserve(1024); }  // four players with four planes each: about 800 characters

  void Num(const char* name, uint32_t v) {
    out_ += name;
    out_ += ": ";
    // A uint32_t has at most 10 digits, so 16 bytes always hold it and the error code of to_chars
    // needs no check.
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    out_ += ' ';
  }
  // A field with presence: written when set, even at 0.
  void Opt(const char* name, bool has, uint32_t v) {
    if (has) Num(name, v);
  }
  // A field without presence: written when not 0.
  void Plain(const char* name, uint32_t v) {
    if (v != 0) Num(name, v);
  }
  void Str(const char* name, const std::string& v) {
    if (v.empty()) return;
    // Read as unsigned, bytes from 0x80 up compare above 0x7e, so non-ASCII text also clears the
    // flag.
    for (unsigned char c : v)
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\'' || c == '\\') plain_ = false;
    out_ += name;
    out_ += ": \"";
    out_ += v;
    out_ += "\" ";
  }
  void Open(const char* name) {
    out_ += name;
    out_ += " { ";
  }
  void Close() { out_ += "} "; }
  // Looks at this one message and not at those nested in it, so every nested message needs its own
  // call.
  void Unknown(const google::protobuf::Message& m) {
    if (!m.GetReflection()->GetUnknownFields(m).empty()) plain_ = false;
  }

  bool Plain() const { return plain_; }
  // Moves the buffer out, so call it once, last. A message with nothing written gives "".
  std::string Take() {
    if (!out_.empty() && out_.back() == ' ') out_.pop_back();
    return std::move(out_);
  }

 private:
  std::string out_;
  // Only ever goes from true to false: one unsuitable value anywhere rejects the whole line.
  bool plain_ = true;
};

// A player in seat 2 with one plane that has only index 5 set gives "players { seatId: 2 planes {
// currentIndex: 5 } } ".
void Players(Line& l, const google::protobuf::RepeatedPtrField<KvMessage::PlayerRsp>& players) {
  for (const auto& p : players) {
    l.Unknown(p);
    l.Open("players");
    l.Opt("seatId", p.has_seatid(), p.seatid());
    for (const auto& plane : p.planes()) {
      l.Unknown(plane);
      l.Open("planes");
      l.Str("planeId", plane.planeid());
      l.Opt("currentIndex", plane.has_currentindex(), plane.currentindex());
      l.Opt("planeStatus", plane.has_planestatus(), plane.planestatus());
      l.Close();
    }
    l.Close();
  }
}

template <typename M>
std::string Finish(Line& l, const M& m) {
  l.Unknown(m);
  return l.Plain() ? l.Take() : m.ShortDebugString();
}

}  // namespace

// A field added to the message definition is not an unknown field, so it triggers no fallback: it
// needs its own call here, at its place in the order.
std::string ShortText(const KvMessage::ThrowTheDiceRsp& m) {
  Line l;
  l.Opt("result", m.has_result(), m.result());
  l.Opt("seatID", m.has_seatid(), m.seatid());
  l.Plain("point", m.point());
  l.Opt("skipReason", m.has_skipreason(), m.skipreason());
  l.Opt("nextTurn", m.has_nextturn(), m.nextturn());
  l.Opt("autoMove", m.has_automove(), m.automove());
  Players(l, m.players());
  return Finish(l, m);
}

std::string ShortText(const KvMessage::PlaneStartRsp& m) {
  Line l;
  l.Opt("result", m.has_result(), m.result());
  l.Opt("seatID", m.has_seatid(), m.seatid());
  l.Str("planeID", m.planeid());
  l.Opt("nextTurn", m.has_nextturn(), m.nextturn());
  l.Plain("playerNum", m.playernum());
  Players(l, m.players());
  return Finish(l, m);
}

std::string ShortText(const KvMessage::MoveRsp& m) {
  Line l;
  l.Opt("result", m.has_result(), m.result());
  l.Opt("seatID", m.has_seatid(), m.seatid());
  l.Str("planeID", m.planeid());
  l.Opt("step", m.has_step(), m.step());
  l.Opt("curPosIndex", m.has_curposindex(), m.curposindex());
  l.Opt("nextTurn", m.has_nextturn(), m.nextturn());
  l.Opt("hasWin", m.has_haswin(), m.haswin());
  l.Plain("playerNum", m.playernum());
  // Tested for presence, not content: an event that is set but empty still prints as "finishEvent
  // { }".
  if (m.has_finishevent()) {
    const auto& f = m.finishevent();
    l.Unknown(f);
    l.Open("finishEvent");
    l.Opt("seatId", f.has_seatid(), f.seatid());
    l.Str("planeId", f.planeid());
    l.Close();
  }
  if (m.has_tkickevent()) {
    const auto& k = m.tkickevent();
    l.Unknown(k);
    l.Open("tKickEvent");
    l.Opt("PlayerNum", k.has_playernum(), k.playernum());
    for (const auto& kp : k.kickplayer()) {
      l.Unknown(kp);
      l.Open("kickPlayer");
      l.Opt("seatId", kp.has_seatid(), kp.seatid());
      l.Opt("planeNum", kp.has_planenum(), kp.planenum());
      l.Str("planeID", kp.planeid());
      l.Close();
    }
    l.Close();
  }
  Players(l, m.players());
  return Finish(l, m);
}

}  // namespace Module
