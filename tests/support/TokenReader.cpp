/*
 * Turns a token back into its fields in two stages and checks its signature separately.
 * TokenContent strips the prefix, decodes the base64 and inflates the result, and DecodeToken then
 * walks those bytes with a Reader. DecodeToken also keeps the signed bytes exactly as they stood.
 * SignedWith computes the signature again over those bytes, with a key derived from the decoded
 * issue time and salt, so it needs a DecodedToken that DecodeToken has filled.
 */
#include "TokenReader.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <algorithm>

namespace testing_support {
namespace {

// A cursor over the content. Once a read runs past the end, ok stays false, so the caller can read
// several fields and check once afterwards.
struct Reader {
  std::string data;
  size_t at = 0;
  bool ok = true;
  uint32_t number(int bytes) {
    if (at + bytes > data.size()) {
      ok = false;
      return 0;
    }
    uint32_t v = 0;
    // The lowest byte comes first: 2C 01 reads as 0x012C, which is 300. The cast to unsigned char
    // keeps a byte of 0x80 or more from sign-extending over the higher bits.
    for (int i = 0; i < bytes; ++i) v |= uint32_t(static_cast<unsigned char>(data[at + i])) << (8 * i);
    at += bytes;
    return v;
  }
  std::string text() {
    const uint32_t n = number(2);
    if (!ok || at + n > data.size()) {
      ok = false;
      return {};
    }
    std::string s = data.substr(at, n);
    at += n;
    return s;
  }
};

// The result is the raw digest of 32 bytes, not hex text, because it serves as a key and is
// compared with the raw signature.
std::string hmac(const std::string& key, const std::string& message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string le32(uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

}  // namespace

std::optional<std::string> TokenContent(const std::string& token) {
  // Base64 comes in groups of four, so with the three-character prefix a whole token has a length
  // of 3 modulo 4, such as 3 + 8 = 11.
  if (token.rfind("007", 0) != 0 || token.size() % 4 != 3) return std::nullopt;
  const std::string b64 = token.substr(3);
  std::string packed(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(packed.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  packed.resize(n - std::count(b64.end() - std::min<size_t>(2, b64.size()), b64.end(), '='));
  // This caps the content at 256 KiB; uncompress reports an error for anything larger, and the
  // token is refused.
  std::string content(1 << 18, '\0');
  uLongf size = content.size();
  if (uncompress(reinterpret_cast<Bytef*>(content.data()), &size, reinterpret_cast<const Bytef*>(packed.data()),
                 packed.size()) != Z_OK)
    return std::nullopt;
  content.resize(size);
  return content;
}

std::optional<DecodedToken> DecodeToken(const std::string& token) {
  const std::optional<std::string> unpacked = TokenContent(token);
  if (!unpacked) return std::nullopt;
  const std::string& content = *unpacked;
  Reader r{content};
  DecodedToken d;
  d.signature = r.text();
  d.signingInfo = content.substr(std::min(r.at, content.size()));
  d.appId = r.text();
  d.issueTs = r.number(4);
  d.expire = r.number(4);
  d.salt = r.number(4);
  const uint32_t services = r.number(2);
  for (uint32_t s = 0; s < services && r.ok; ++s) {
    if (r.number(2) != 1) return std::nullopt;  // only the voice channel service is expected
    const uint32_t count = r.number(2);
    for (uint32_t i = 0; i < count && r.ok; ++i) {
      const auto privilege = static_cast<uint16_t>(r.number(2));
      d.privileges[privilege] = r.number(4);
    }
    d.channel = r.text();
    d.uid = r.text();
  }
  // Bytes left over after the last service also refuse the token, so a layout that differs from
  // this one does not pass unnoticed.
  if (!r.ok || r.at != content.size()) return std::nullopt;
  return d;
}

bool SignedWith(const DecodedToken& t, const std::string& cert) {
  // The certificate is the message of the inner HMAC, keyed by the issue time; that digest is then
  // the message of the outer one, keyed by the salt.
  const std::string key = hmac(le32(t.salt), hmac(le32(t.issueTs), cert));
  return hmac(key, t.signingInfo) == t.signature;
}

}  // namespace testing_support
