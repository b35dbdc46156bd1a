#include "crypto/Blake256.h"

#include <cstring>
#include <utility>

namespace Crypto {

namespace {

const uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// The first digits of pi.
constexpr uint32_t kC[16] = {0x243F6A88, 0x85A308D3, 0x13198A2E, 0x03707344, 0xA4093822, 0x299F31D0,
                             0x082EFA98, 0xEC4E6C89, 0x452821E6, 0x38D01377, 0xBE5466CF, 0x34E90C6C,
                             0xC0AC29B7, 0xC97C50DD, 0x3F84D5B5, 0xB5470917};

constexpr uint8_t kSigma[10][16] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
                                    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
                                    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
                                    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
                                    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
                                    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
                                    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
                                    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
                                    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0}};

inline uint32_t load32be(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void store32be(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The state as four rows of four words; one vector G step works on all four
// columns (or, after rotating rows b, c and d, all four diagonals) at once.
typedef uint32_t Row __attribute__((vector_size(16)));

#if defined(__clang__)
#define QUORVEL_ROTATE_LANES(x, n) \
  __builtin_shufflevector(x, x, (n) % 4, (n + 1) % 4, (n + 2) % 4, (n + 3) % 4)
#else
#define QUORVEL_ROTATE_LANES(x, n) __builtin_shuffle(x, Row{(n) % 4, (n + 1) % 4, (n + 2) % 4, (n + 3) % 4})
#endif

template <unsigned N>
inline Row rotr(Row x) {
  return (x >> N) | (x << (32 - N));
}

// Half a round: G on four columns with message/constant words for steps
// First..First+3 of round R (sigma and the constants are compile-time indexes).
template <int R, int First>
inline void quad(Row& a, Row& b, Row& c, Row& d, const uint32_t* m) {
  constexpr const uint8_t* s = kSigma[R % 10];
  constexpr int k = 2 * First;
  const Row mx = Row{m[s[k]], m[s[k + 2]], m[s[k + 4]], m[s[k + 6]]} ^
                 Row { kC[s[k + 1]], kC[s[k + 3]], kC[s[k + 5]], kC[s[k + 7]] };
  const Row my = Row{m[s[k + 1]], m[s[k + 3]], m[s[k + 5]], m[s[k + 7]]} ^
                 Row { kC[s[k]], kC[s[k + 2]], kC[s[k + 4]], kC[s[k + 6]] };
  a += b + mx;
  d = rotr<16>(d ^ a);
  c += d;
  b = rotr<12>(b ^ c);
  a += b + my;
  d = rotr<8>(d ^ a);
  c += d;
  b = rotr<7>(b ^ c);
}

template <int R>
inline void round(Row& a, Row& b, Row& c, Row& d, const uint32_t* m) {
  quad<R, 0>(a, b, c, d, m);
  b = QUORVEL_ROTATE_LANES(b, 1);
  c = QUORVEL_ROTATE_LANES(c, 2);
  d = QUORVEL_ROTATE_LANES(d, 3);
  quad<R, 4>(a, b, c, d, m);
  b = QUORVEL_ROTATE_LANES(b, 3);
  c = QUORVEL_ROTATE_LANES(c, 2);
  d = QUORVEL_ROTATE_LANES(d, 1);
}

template <size_t... R>
inline void rounds(uint32_t* v, const uint32_t* m, std::index_sequence<R...>) {
  Row a = {v[0], v[1], v[2], v[3]};
  Row b = {v[4], v[5], v[6], v[7]};
  Row c = {v[8], v[9], v[10], v[11]};
  Row d = {v[12], v[13], v[14], v[15]};
  (round<static_cast<int>(R)>(a, b, c, d, m), ...);
  for (int i = 0; i < 4; ++i) {
    v[i] = a[i];
    v[4 + i] = b[i];
    v[8 + i] = c[i];
    v[12 + i] = d[i];
  }
}

#undef QUORVEL_ROTATE_LANES

}  // namespace

Blake256::Blake256() {
  std::memcpy(h_, kIv, sizeof(h_));
}

void Blake256::compress(const uint8_t* block, uint64_t counter) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32be(block + 4 * i);
  uint32_t v[16];
  for (int i = 0; i < 8; ++i) v[i] = h_[i];
  for (int i = 0; i < 4; ++i) v[8 + i] = kC[i];  // the salt is zero
  v[12] = static_cast<uint32_t>(counter) ^ kC[4];
  v[13] = static_cast<uint32_t>(counter) ^ kC[5];
  v[14] = static_cast<uint32_t>(counter >> 32) ^ kC[6];
  v[15] = static_cast<uint32_t>(counter >> 32) ^ kC[7];

  rounds(v, m, std::make_index_sequence<14>());

  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
}

void Blake256::update(const void* data, size_t length) {
  // A full buffer is compressed only when more data follows: the last block
  // carries the padding and a different counter rule.
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    if (buffered_ == 64) {
      compress(buffer_, totalBytes_ * 8);
      buffered_ = 0;
    }
    if (buffered_ == 0 && length > 64) {
      totalBytes_ += 64;
      compress(p, totalBytes_ * 8);
      p += 64;
      length -= 64;
      continue;
    }
    size_t take = length < 64 - buffered_ ? length : 64 - buffered_;
    std::memcpy(buffer_ + buffered_, p, take);
    buffered_ += take;
    totalBytes_ += take;
    p += take;
    length -= take;
  }
}

void Blake256::finish(uint8_t* out) {
  // Padding: a 1 bit, zeros, a 1 bit, then the 64-bit big-endian bit length. The
  // counter of a block is the number of message bits up to its end, or 0 for a
  // block that holds padding only.
  const uint64_t bits = totalBytes_ * 8;
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  if (buffered_ == 64) {
    compress(buffer_, bits);
    buffered_ = 0;
    uint8_t block[64] = {0x80};
    block[55] |= 0x01;
    std::memcpy(block + 56, length, 8);
    compress(block, 0);
  } else if (buffered_ <= 55) {
    std::memset(buffer_ + buffered_, 0, 64 - buffered_);
    buffer_[buffered_] = 0x80;
    buffer_[55] |= 0x01;
    std::memcpy(buffer_ + 56, length, 8);
    compress(buffer_, buffered_ == 0 ? 0 : bits);
  } else {
    std::memset(buffer_ + buffered_, 0, 64 - buffered_);
    buffer_[buffered_] = 0x80;
    compress(buffer_, bits);
    uint8_t block[64] = {0};
    block[55] = 0x01;
    std::memcpy(block + 56, length, 8);
    compress(block, 0);
  }
  for (int i = 0; i < 8; ++i) store32be(out + 4 * i, h_[i]);
}

void blake256_hash(uint8_t* out, const void* data, size_t length) {
  Blake256 blake;
  blake.update(data, length);
  blake.finish(out);
}

}  // namespace Crypto
