/*
 * Compares Module::ShortText with protobuf's own ShortDebugString for three game messages: the
 * dice throw, the plane start and the move. The first test pins fixed messages to literal text and
 * to the library's output. The second builds messages from the Random helper and needs no
 * literals, because the library supplies the expected text. All draws come from one generator with
 * a fixed seed, so adding, removing or reordering a draw changes every message after it.
 */
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Message.pb.h"
#include "Module/ShortText.h"

namespace {

using KvMessage::MoveRsp;
using KvMessage::PlaneStartRsp;
using KvMessage::PlayerRsp;
using KvMessage::ThrowTheDiceRsp;

// The log lines of a step must read exactly as they did with the library's
// printer: a few messages as the game builds them, written out in full.
TEST(ShortText, GameMessagesReadAsTheLibraryWritesThem) {
  ThrowTheDiceRsp pass;
  pass.set_result(0);
  pass.set_seatid(2);
  // A zero here leaves no trace in the expected text, while result, also set to 0, is printed as
  // "result: 0". The printer has to tell these two kinds of field apart.
  pass.set_point(0);
  pass.set_skipreason(1);
  pass.set_nextturn(3);
  pass.set_automove(1);
  auto* pr = pass.add_players();
  pr->set_seatid(0);
  auto* pl = pr->add_planes();
  pl->set_planeid("0");
  pl->set_currentindex(0);
  pl->set_planestatus(0);
  pass.add_players()->set_seatid(2);
  EXPECT_EQ(Module::ShortText(pass),
            "result: 0 seatID: 2 skipReason: 1 nextTurn: 3 autoMove: 1 players { seatId: 0 planes { planeId: \"0\" "
            "currentIndex: 0 planeStatus: 0 } } players { seatId: 2 }");
  EXPECT_EQ(Module::ShortText(pass), pass.ShortDebugString());

  MoveRsp kick;
  kick.set_planeid("3");
  kick.set_step(6);
  kick.set_curposindex(17);
  kick.set_playernum(4);
  kick.set_seatid(1);
  kick.set_nextturn(1);
  auto* k = kick.mutable_tkickevent();
  k->set_playernum(1);
  auto* kp = k->add_kickplayer();
  kp->set_seatid(3);
  kp->set_planenum(1);
  kp->set_planeid("2");
  // Only marks the event as present without filling it, which must print as "finishEvent { }" and
  // not be dropped.
  kick.mutable_finishevent();
  // The text follows the message definition, not the order of the calls above: seatID comes before
  // planeID, and finishEvent before tKickEvent, though both were set later.
  EXPECT_EQ(Module::ShortText(kick),
            "seatID: 1 planeID: \"3\" step: 6 curPosIndex: 17 nextTurn: 1 playerNum: 4 finishEvent { } "
            "tKickEvent { PlayerNum: 1 kickPlayer { seatId: 3 planeNum: 1 planeID: \"2\" } }");
  EXPECT_EQ(Module::ShortText(kick), kick.ShortDebugString());

  EXPECT_EQ(Module::ShortText(PlaneStartRsp()), "");
  EXPECT_EQ(Module::ShortText(MoveRsp()), "");
}

// Random messages, every field present or not, zero or not, strings plain or
// needing escapes, now and then an unknown field: the text is the library's.
class Random {
 public:
  explicit Random(uint64_t seed) : rng_(seed) {}
  bool Coin() { return std::bernoulli_distribution(0.5)(rng_); }
  uint32_t Num() {
    // Includes zero and the largest uint32_t, which would come out as -1 if it were printed as a
    // signed number.
    static const uint32_t kNums[] = {0, 1, 3, 6, 56, 127, 128, 300, 65535, 4294967295u};
    return kNums[std::uniform_int_distribution<size_t>(0, std::size(kNums) - 1)(rng_)];
  }
  std::string Str() {
    // Covers the empty string, a tab, both kinds of quote, a backslash and bytes above 0x7F, so
    // that escaping is compared as well as plain text.
    static const char* kStrs[] = {"",        "0",    "3",           "plane 1",       "tab\there",
                                  "q\"uote", "it's", "back\\slash", "\xe9t\xc3\xa9", "~"};
    return kStrs[std::uniform_int_distribution<size_t>(0, std::size(kStrs) - 1)(rng_)];
  }
  // The upper bound is included: Count(4) gives 0 to 4, so repeated fields are sometimes empty.
  int Count(int most) { return std::uniform_int_distribution<int>(0, most)(rng_); }
  void MaybeUnknown(google::protobuf::Message& m) {
    // Field 99 has no generated setter, so it is added through reflection. About one message in
    // twenty gets it, at every level of nesting.
    if (std::bernoulli_distribution(0.05)(rng_)) m.GetReflection()->MutableUnknownFields(&m)->AddVarint(99, Num());
  }

  void Players(google::protobuf::RepeatedPtrField<PlayerRsp>* out) {
    // The count is drawn once, when the loop starts, and then counted down.
    for (int i = Count(4); i > 0; --i) {
      auto* p = out->Add();
      if (Coin()) p->set_seatid(Num());
      for (int j = Count(4); j > 0; --j) {
        auto* pl = p->add_planes();
        pl->set_planeid(Str());
        if (Coin()) pl->set_currentindex(Num());
        if (Coin()) pl->set_planestatus(Num());
        MaybeUnknown(*pl);
      }
      MaybeUnknown(*p);
    }
  }

 private:
  // The only state kept between draws; the distributions are created anew for each call.
  std::mt19937_64 rng_;
};

TEST(ShortText, RandomMessagesReadAsTheLibraryWritesThem) {
  // The seed is fixed, so with the same standard library a failing round number leads to the same
  // message again.
  Random r(20261216);
  for (int n = 0; n < 3000; ++n) {
    ThrowTheDiceRsp t;
    if (r.Coin()) t.set_result(r.Num());
    if (r.Coin()) t.set_seatid(r.Num());
    // Set without a coin: a drawn 0 already gives the case in which this field is not printed.
    t.set_point(r.Num());
    if (r.Coin()) t.set_skipreason(r.Num());
    if (r.Coin()) t.set_nextturn(r.Num());
    if (r.Coin()) t.set_automove(r.Num());
    r.Players(t.mutable_players());
    r.MaybeUnknown(t);
    ASSERT_EQ(Module::ShortText(t), t.ShortDebugString()) << n;

    PlaneStartRsp s;
    if (r.Coin()) s.set_result(r.Num());
    if (r.Coin()) s.set_seatid(r.Num());
    s.set_planeid(r.Str());
    if (r.Coin()) s.set_nextturn(r.Num());
    s.set_playernum(r.Num());
    r.Players(s.mutable_players());
    r.MaybeUnknown(s);
    ASSERT_EQ(Module::ShortText(s), s.ShortDebugString()) << n;

    MoveRsp m;
    if (r.Coin()) m.set_result(r.Num());
    if (r.Coin()) m.set_seatid(r.Num());
    m.set_planeid(r.Str());
    if (r.Coin()) m.set_step(r.Num());
    if (r.Coin()) m.set_curposindex(r.Num());
    if (r.Coin()) m.set_nextturn(r.Num());
    if (r.Coin()) m.set_haswin(r.Num());
    m.set_playernum(r.Num());
    // Asking for the mutable event makes it present even if nothing inside is drawn, so empty
    // nested messages occur here too.
    if (r.Coin()) {
      auto* f = m.mutable_finishevent();
      if (r.Coin()) f->set_seatid(r.Num());
      f->set_planeid(r.Str());
      r.MaybeUnknown(*f);
    }
    if (r.Coin()) {
      auto* k = m.mutable_tkickevent();
      if (r.Coin()) k->set_playernum(r.Num());
      for (int i = r.Count(3); i > 0; --i) {
        auto* kp = k->add_kickplayer();
        if (r.Coin()) kp->set_seatid(r.Num());
        if (r.Coin()) kp->set_planenum(r.Num());
        kp->set_planeid(r.Str());
        r.MaybeUnknown(*kp);
      }
      r.MaybeUnknown(*k);
    }
    r.Players(m.mutable_players());
    r.MaybeUnknown(m);
    ASSERT_EQ(Module::ShortText(m), m.ShortDebugString()) << n;
  }
}

}  // namespace
