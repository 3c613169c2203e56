// Voice-channel tokens: pinned against the voice service's own token package,
// and read back field by field with the signature checked.
#include "GmWeb/Token.h"

#include <gtest/gtest.h>

#include "TokenReader.h"

namespace {

using GmWeb::BuildToken;

const std::string kAppId = testing_support::kTestRtcAppId;
const std::string kCert = testing_support::kTestRtcCert;

// One row holds what BuildToken takes besides the credentials. Issue time and salt are inputs
// here, not read from a clock or a random source, which is what lets a token be pinned at all.
struct Pinned {
  const char* name;
  std::string channel;
  uint32_t uid, role, tokenExpire, privilegeExpire, issueTs, salt;
  const char* expected;
};

// Printed by the voice service's published token package for the same
// inputs and the test credentials of TokenReader.h; regenerate a value with
//   cd tests/token && npm ci
//   node print-token.js APP_ID CERT CHANNEL UID ROLE TOKEN_EXPIRE PRIVILEGE_EXPIRE ISSUE_TS SALT
const Pinned kPinned[] = {
    {"Publisher", "room-42", 1234567, 1, 180, 180, 1700000000, 12345678,
     "007eJxTYPhy843l1I0Zzzwf7G05smjNetmpT5uW2n//Mbl7tebTl77ZCgyW5gbJicamKalmBskmJmYmpklJiakWiUaGpgZmhknGxgwfg1O3MDAw+"
     "CXuYWBkYGRgYWBkAPGZwCQzmGQBk+wMRfn5ubomRuwMhkbGJqZm5gCv9ydH"},
    {"SubscriberAnyUser", "1", 0, 2, 3600, 3600, 1700000000, 99999999,
     "007eJxTYLC35xIOnfbq4Iyd5Z9PnL3GfuTT6pYfc78//5UUotUlXnBZgcHS3CA50dg0JdXMINnExMzENCkpMdUi0cjQ1MDMMMnYmOFjcKoAHwPD/"
     "wdfWRkZIBDEZ2QwZGAAALHoICg="},
    {"HighestUidAndIssueTime", "1", 4294967295u, 2, 180, 180, 4294967295u, 1,
     "007eJxTYDjWXVHv4dj8s1tzremnWazi+pIMO5bO+Vn2dFZExN81rLoKDJbmBsmJxqYpqWYGySYmZiamSUmJqRaJRoamBmaGScbG/////"
     "7+FgYGBEYwhEMI35GIwMbI0sTQzN7I0BQAU5x/D"},
};

class TokenPinned : public ::testing::TestWithParam<Pinned> {};

// Both tokens go through the same decoder and the decoded bytes are compared, so a mismatch means
// different content or a token that does not decode, never just different compression.
TEST_P(TokenPinned, MatchesThePublishedPackage) {
  const Pinned& p = GetParam();
  auto r = BuildToken(kAppId, kCert, p.channel, p.uid, p.role, p.tokenExpire, p.privilegeExpire, p.issueTs, p.salt);
  EXPECT_EQ(r.error, "");
  // The package's compressor may pack the same bytes differently; what is
  // signed and read is the content.
  const auto ours = testing_support::TokenContent(r.token);
  const auto theirs = testing_support::TokenContent(p.expected);
  // Both results are dereferenced below, so a token that fails to decode has to end the test here.
  ASSERT_TRUE(ours && theirs);
  EXPECT_EQ(*ours, *theirs);
}

INSTANTIATE_TEST_SUITE_P(Token, TokenPinned, ::testing::ValuesIn(kPinned),
                         [](const auto& info) { return std::string(info.param.name); });

using testing_support::DecodeToken;
using testing_support::SignedWith;

// Each case goes through BuildToken and back through DecodeToken. Only the publisher role yields
// privileges 1 to 4; the subscriber, role 0 and the unknown role 5 all yield privilege 1 alone.
TEST(Token, ReadsBackAndIsSignedWithTheCertificate) {
  struct Case {
    uint32_t uid, role;
    // The uid as the token carries it: decimal text, except that uid 0 becomes the empty string.
    // 4294967295 is the highest uint32_t and must not turn negative on the way.
    std::string uidText;
    std::map<uint16_t, uint32_t> privileges;
  };
  const Case cases[] = {
      {42, GmWeb::kRolePublisher, "42", {{1, 180}, {2, 180}, {3, 180}, {4, 180}}},
      {42, GmWeb::kRoleSubscriber, "42", {{1, 180}}},
      {0, GmWeb::kRoleSubscriber, "", {{1, 180}}},
      {7, 0, "7", {{1, 180}}},  // no role named yet: join only
      {4294967295u, 5, "4294967295", {{1, 180}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uidText + " role " + std::to_string(c.role));
    auto r = BuildToken(kAppId, kCert, "voice-9", c.uid, c.role, 180, 180, 1765000000, 4242);
    ASSERT_EQ(r.error, "");
    auto d = DecodeToken(r.token);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->appId, kAppId);
    EXPECT_EQ(d->issueTs, 1765000000u);
    // The lifetime is stored as the span passed in: 180 reads back as 180, not as the sum with the
    // issue time, 1765000180.
    EXPECT_EQ(d->expire, 180u);
    EXPECT_EQ(d->salt, 4242u);
    EXPECT_EQ(d->channel, "voice-9");
    EXPECT_EQ(d->uid, c.uidText);
    EXPECT_EQ(d->privileges, c.privileges);
    EXPECT_TRUE(SignedWith(*d, kCert));
    // A second, well-formed certificate must not match, otherwise the check above would also pass
    // with a SignedWith that accepts everything.
    EXPECT_FALSE(SignedWith(*d, "5cfd2fd1755d40ecb72977518be15d3c"));
  }
}

// Token a differs from b only in the salt (1 and 2) and from c only in the issue time (100 and
// 101), so each inequality is down to a single input. The SignedWith checks show that the changed
// signatures still belong to the certificate.
TEST(Token, SaltAndIssueTimeChangeTheSignature) {
  auto a = DecodeToken(BuildToken(kAppId, kCert, "c", 1, 2, 180, 180, 100, 1).token);
  auto b = DecodeToken(BuildToken(kAppId, kCert, "c", 1, 2, 180, 180, 100, 2).token);
  auto c = DecodeToken(BuildToken(kAppId, kCert, "c", 1, 2, 180, 180, 101, 1).token);
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(a->signature, b->signature);
  EXPECT_NE(a->signature, c->signature);
  EXPECT_TRUE(SignedWith(*b, kCert));
  EXPECT_TRUE(SignedWith(*c, kCert));
}

// Each row spoils one argument and leaves the others good, so the error text can be tied to it. A
// refusal leaves the token empty and reports through error.
TEST(Token, RefusedCredentialsAndChannelsGiveNoToken) {
  struct Case {
    std::string appId, cert, channel, error;
  };
  // Dropping the first character breaks the length; putting "g" or a space in its place keeps the
  // length and breaks only the hexadecimal rule. An empty value has its own message, apart from a
  // malformed one.
  const Case cases[] = {
      {"", kCert, "1", "RTC app id is not set"},
      {kAppId.substr(1), kCert, "1", "RTC app id is not 32 hexadecimal characters"},
      {"g" + kAppId.substr(1), kCert, "1", "RTC app id is not 32 hexadecimal characters"},
      {kAppId, "", "1", "RTC app certificate is not set"},
      {kAppId, kCert + "0", "1", "RTC app certificate is not 32 hexadecimal characters"},
      {kAppId, " " + kCert.substr(1), "1", "RTC app certificate is not 32 hexadecimal characters"},
      {kAppId, kCert, std::string(65536, 'c'), "RTC channel name is longer than 65535 bytes"},
  };
  for (const auto& c : cases) {
    auto r = BuildToken(c.appId, c.cert, c.channel, 1, 1, 180, 180, 1, 1);
    EXPECT_EQ(r.token, "");
    EXPECT_EQ(r.error, c.error);
  }
  // The longest channel the format carries still builds.
  auto longest = BuildToken(kAppId, kCert, std::string(65535, 'c'), 1, 1, 180, 180, 1, 1);
  // 65535 is the largest value of a 16-bit length, one below the refused 65536. Reading the full
  // size back shows that the length was not cut on the way.
  ASSERT_EQ(longest.error, "");
  auto d = DecodeToken(longest.token);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->channel.size(), 65535u);
}

}  // namespace
