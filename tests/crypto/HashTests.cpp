/*
 * Checks the JH, BLAKE-256, Groestl-256 and ChaCha code against fixed answers and against
 * properties that need no stored answer. The fixed digests concentrate on message lengths around
 * the 64-byte block, where padding changes its shape. The streaming cases take the one-shot digest
 * as reference and feed the same bytes to a hasher object in pieces of different sizes. The
 * remaining cases cover refused arguments and the restart, in-place use and self-inverse nature of
 * the cipher stream.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crypto/Blake256.h"
#include "crypto/Chacha.h"
#include "crypto/Groestl.h"
#include "crypto/Jh.h"

using namespace Crypto;

namespace {

std::string toHex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // The high nibble goes first, so the text reads in byte order and can be compared with digests
    // in their usual notation.
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string jh(const std::string& m) {
  uint8_t out[32];
  jh256(m.data(), m.size(), out);
  return toHex(out, 32);
}
std::string blake(const std::string& m) {
  uint8_t out[32];
  blake256_hash(out, m.data(), m.size());
  return toHex(out, 32);
}
std::string grs(const std::string& m) {
  uint8_t out[32];
  // The length is passed in bits. The status is checked here, so each known-answer call through
  // this helper also proves that whole-byte lengths are accepted.
  EXPECT_EQ(0, groestl(m.data(), m.size() * 8, out));
  return toHex(out, 32);
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // Because 7 is odd, the values run through all 256 bytes before repeating, so neighbouring
  // 64-byte blocks differ. Byte 0 is 3, while byte 64 is 451 mod 256 = 195, and a swapped or
  // repeated block would therefore change the digest.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

// Streams `data` in pieces of `piece` bytes through a fresh hasher.
template <typename Hasher>
std::string streamed(const std::vector<uint8_t>& data, size_t piece) {
  // Empty data skips the loop, so finish runs on a hasher that never saw an update. piece must not
  // be zero, or the loop would not advance.
  Hasher h;
  for (size_t at = 0; at < data.size(); at += piece) {
    // The last piece is cut to what is left: 129 bytes in pieces of 63 go in as 63, 63 and 3.
    h.update(data.data() + at, std::min(piece, data.size() - at));
  }
  uint8_t out[32];
  h.finish(out);
  return toHex(out, 32);
}

}  // namespace

TEST(HashKnownAnswers, publishedVectors) {
  EXPECT_EQ("46e64619c18bb0a92a5e87185a47eef83ca747b8fcc8e1412921357e326df434", jh(""));
  EXPECT_EQ("d52c0c130a1bc0ae5136375637a52773e150c71efe1c968df8956f6745b05386", jh("a"));
  EXPECT_EQ("716f6e863f744b9ac22c97ec7b76ea5f5908bc5b2f67c61510bfc4751384ea7a", blake(""));
  // The explicit count is needed: a string built from the literal "\0" would stop at the
  // terminator and be empty.
  EXPECT_EQ("0ce8d4ef4dd7cd8d62dfded9d4edb0a774ae6a41929a74da23109e8f11139c87", blake(std::string(1, '\0')));
  // Two blocks, the second one padding only with a zero counter.
  EXPECT_EQ("d419bad32d504fb7d44d460c42c5593fe544fa4c135dec31e21bd9abdcc22d41", blake(std::string(72, '\0')));
  EXPECT_EQ("1a52d11d550039be16107f9c58db9ebcc417f16f736adb2502567119f0083467", grs(""));
  EXPECT_EQ("f3c1bb19c048801326a7efbcf16e3d7887446249829c379e1840d1a3a1e7d4d2", grs("abc"));
  EXPECT_EQ("8c7ad62eb26a21297bc39c2d7293b4bd4d3399fa8afab29e970471739e28b301",
            grs("The quick brown fox jumps over the lazy dog"));
}

// JH of the byte pattern i*7+3 at the padding boundaries, from a separate
// computation of the non-bitsliced (4-bit element) form of E8.
TEST(HashKnownAnswers, jhAtPaddingBoundariesMatchesReferenceForm) {
  // JH adds at least one full block of padding, so 64 bytes take two blocks and 65 take three. The
  // rows stand on both sides of that step, with longer messages after them.
  const struct {
    size_t length;
    const char* hex;
  } rows[] = {
      {55, "004d8112069401d563e2003f247061101c035cb24cdd8f5872a2af75cf7f213f"},
      {56, "a0cacd8d14f0b13c8496c7f772c2ca1e53c15b56fc89dc91aba5528b14f3f37e"},
      {63, "5ccde8281b34589c84b6d97c0ae8fdd4e0c9278ab0083cbe0a05fbcaab1c6569"},
      {64, "0f33649f9e1ba5def7c4d07ce20edaf11b46a744e5c0cddbf8a0e75bdd298a90"},
      {65, "3994cd1ee05bcdc5c032950e38d5539726de8e02fbac110ddf2ac5caa9a61a7e"},
      {128, "c1b03a915da2ada85af9c4cb5986cab946e41bcf2d2b2f2d47ff85ea1c3e8761"},
      {200, "f7b2428f4579cc3eca83d0b357dd9d277e5b334103722540ee28c3742a33e61e"},
      {300, "80dea27d5f1285c5901d7985110ac2268576d26d31a8cee02bddcd52afb056b5"},
  };
  for (const auto& row : rows) {
    std::vector<uint8_t> data = pattern(row.length);
    uint8_t out[32];
    jh256(data.data(), data.size(), out);
    // toHex returns a std::string, so the char pointer in the row is compared by its text and not
    // by its address.
    EXPECT_EQ(row.hex, toHex(out, 32)) << row.length;
  }
}

// BLAKE-256 and Groestl-256 of the same pattern, from a separate bit-level,
// byte-matrix computation (padding built bit by bit, Groestl without tables).
TEST(HashKnownAnswers, blakeAndGroestlAtPaddingBoundariesMatchPlainComputation) {
  // Both hashes end with a marker bit and an 8-byte count. 55 bytes still fit one block (55 + 1 +
  // 8 = 64), while 56 bytes push the count into a second one.
  const struct {
    size_t length;
    const char* blake;
    const char* groestl;
  } rows[] = {
      {55, "bd5241d172e5ee176179fa886b2a15742c734a4973620ddd6b5f47fca74e4aee",
       "3b38cbad117afc369e42aec6687a41bd97e223b35fe72e8b31951c3e11f29bc6"},
      {56, "2344df8e5b842f20951adcecd18f561c46498f1f8e9cba4119988fb3dcd723c9",
       "2fd00a63282f26fb02cc7756ecc2177fce8c15bafa7bed81197b0762e1a69a9a"},
      {63, "f013d70db3be7ac666ece615fc77740a2de3bdd7091872b6f2e226cc72248a09",
       "40a9f63dea5626ec6738cf6f0940c211d62aaba392cdf742e87c32c2fcb1acb2"},
      {64, "6d4e371d3366e12bca113bf3346655dfb017fdc784a58284752aa8101318590b",
       "5717477aa6d429cda18b2b03fc87fe1e014cc37d661c991c9d8579e7ceac83c8"},
      {65, "79631e6e9c4faf67e46c647b8cf77ce2716113d9a76a255ed4f6b05ceae66b35",
       "15058b400bee710de70f51d35e44747ea562620fb4f44cec167dc507557ce345"},
      {128, "cbb02d67f49c7f9785df20fa68614774ff7322f43a511de6af4db97ff97d3a3c",
       "5ca3305cc4b99cade929b858736e09171def05f196c70f9f85978597928842a5"},
      {200, "3a11e576bb5647a2177cea941b246dab1b3fc7f304ced1948e7596eaa9fe1b5d",
       "52f23553e2f3959d2f6aba6f678c43bf302a52f2cb7baa59b7a7e085b6531843"},
      {300, "334b4ea228a3df893fab49bb571a2fa57039ac909dea8c7d1a10d07f583cd6fa",
       "c448fb23bba37163f486bd1b06ae5fd94f3e4f339d7fa0d6bfd97715fb4b16d7"},
  };
  for (const auto& row : rows) {
    std::vector<uint8_t> data = pattern(row.length);
    uint8_t out[32];
    blake256_hash(out, data.data(), data.size());
    EXPECT_EQ(row.blake, toHex(out, 32)) << row.length;
    // out is reused, which is fine because the BLAKE digest was already turned into text and
    // compared.
    groestl(data.data(), data.size() * 8, out);
    EXPECT_EQ(row.groestl, toHex(out, 32)) << row.length;
  }
}

TEST(HashStreaming, piecesGiveTheOneShotDigestAtEveryBoundary) {
  // Length 0 gives an empty vector whose data() may be null, so the one-shot calls must cope with
  // a null pointer and zero size.
  for (size_t length : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000}) {
    std::vector<uint8_t> data = pattern(length);
    uint8_t out[32];
    jh256(data.data(), data.size(), out);
    std::string jhOne = toHex(out, 32);
    blake256_hash(out, data.data(), data.size());
    std::string blakeOne = toHex(out, 32);
    groestl(data.data(), data.size() * 8, out);
    std::string groestlOne = toHex(out, 32);
    // Pieces of 64 stay aligned with the blocks, while 63 and 65 drift against them, so the
    // internal buffer is filled and emptied at many offsets. With 63, the first block is completed
    // by one byte of the second piece. 1000 hands over each message in a single call.
    for (size_t piece : {1, 3, 63, 64, 65, 1000}) {
      EXPECT_EQ(jhOne, streamed<Jh>(data, piece)) << length << "/" << piece;
      EXPECT_EQ(blakeOne, streamed<Blake256>(data, piece)) << length << "/" << piece;
      EXPECT_EQ(groestlOne, streamed<Groestl256>(data, piece)) << length << "/" << piece;
    }
  }
}

TEST(HashStreaming, distinctLengthsGiveDistinctDigests) {
  // Catches padding that drops or merges a trailing byte.
  std::vector<std::string> seen;
  for (size_t length = 50; length <= 70; ++length) {
    // The messages are all zero bytes and differ only in length, so only the padding and the
    // counted length can keep their digests apart.
    std::vector<uint8_t> data(length, 0);
    uint8_t out[32];
    jh256(data.data(), length, out);
    // The letter keeps the three hash families apart, so only a collision within one family counts
    // as a duplicate.
    seen.push_back("j" + toHex(out, 32));
    blake256_hash(out, data.data(), length);
    seen.push_back("b" + toHex(out, 32));
    groestl(data.data(), length * 8, out);
    seen.push_back("g" + toHex(out, 32));
  }
  // Sorting brings equal strings next to each other, which lets adjacent_find compare all 63
  // entries in one pass.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen.end(), std::adjacent_find(seen.begin(), seen.end()));
}

TEST(HashEntryPoints, bitLengthsMustBeWholeBytes) {
  // 64 bytes leave room for the 512-bit digest requested further down.
  uint8_t out[64] = {0};
  // 12 bits are one and a half bytes and are refused with status 1.
  EXPECT_EQ(1, jh_hash(256, "ab", 12, out));
  // The message length is fine here; 255 as the digest size is what gets refused.
  EXPECT_EQ(1, jh_hash(255, "ab", 16, out));
  EXPECT_EQ(1, groestl("ab", 9, out));
  EXPECT_EQ(0, jh_hash(256, "a", 8, out));
  EXPECT_EQ("d52c0c130a1bc0ae5136375637a52773e150c71efe1c968df8956f6745b05386", toHex(out, 32));
  EXPECT_EQ(0, jh_hash(512, "", 0, out));  // other output sizes work too
  // A constructor has no status to return, so a bad digest size throws here, where jh_hash returns
  // 1.
  EXPECT_THROW(Jh(100), std::invalid_argument);
}

TEST(Chacha, publishedZeroKeyVectorAndStreamProperties) {
  const uint8_t key[32] = {};
  const uint8_t iv[8] = {};
  std::string zeros(200, '\0'), out(200, '\0');
  // The cipher combines input and key stream by XOR, so zero input makes the output the key stream
  // itself.
  chacha(4, zeros.data(), zeros.size(), key, iv, &out[0]);
  EXPECT_EQ(
      "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
      "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42",
      toHex(reinterpret_cast<const uint8_t*>(out.data()), 64));
  // Every call restarts the stream; a shorter call is a prefix of a longer one.
  std::string shortOut(70, '\0');
  // 70 bytes are one full 64-byte block plus 6, so the partly used last block is compared too.
  chacha(4, zeros.data(), 70, key, iv, &shortOut[0]);
  EXPECT_EQ(out.substr(0, 70), shortOut);
  // In place works, and applying twice restores the input.
  std::string text = "some plain text that spans more than one block of sixty-four bytes, for sure";
  std::string buffer = text;
  // Input and output are the same memory, so each byte must be read before it is overwritten.
  chacha(4, buffer.data(), buffer.size(), key, iv, &buffer[0]);
  EXPECT_NE(text, buffer);
  // XOR with the same stream a second time cancels it, provided that this call starts again at the
  // beginning of the stream.
  chacha(4, buffer.data(), buffer.size(), key, iv, &buffer[0]);
  EXPECT_EQ(text, buffer);
  // The round count matters.
  std::string twenty(64, '\0');
  chacha(10, zeros.data(), 64, key, iv, &twenty[0]);
  EXPECT_NE(out.substr(0, 64), twenty);
}
