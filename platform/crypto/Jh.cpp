#include "crypto/Jh.h"

#include <cstring>
#include <stdexcept>

#include "crypto/BlockBuffer.h"

namespace Crypto {

namespace {

// --- Round constants ---------------------------------------------------------
// The constants are not stored: they follow from the definition. The first is the
// fractional part of sqrt(2) (256 bits, as 64 four-bit elements); each next one
// is the 6-dimensional round function (S-box S0, the linear map, permutation P6)
// applied to the one before. The bitsliced rounds below keep the 256 elements in
// a layout that drifts from the reference order by a different bit swap each
// round (returning to it every 7 rounds), so each reference constant is spread
// into that round's layout by following where every element sits.

const uint8_t kSbox[2][16] = {{9, 0, 4, 11, 13, 12, 3, 15, 1, 10, 2, 6, 7, 5, 8, 14},
                              {3, 12, 6, 13, 5, 7, 1, 9, 15, 2, 0, 4, 11, 10, 14, 8}};

const uint8_t kSqrt2Fraction[64] = {0x6, 0xa, 0x0, 0x9, 0xe, 0x6, 0x6, 0x7, 0xf, 0x3, 0xb, 0xc, 0xc,
                                    0x9, 0x0, 0x8, 0xb, 0x2, 0xf, 0xb, 0x1, 0x3, 0x6, 0x6, 0xe, 0xa,
                                    0x9, 0x5, 0x7, 0xd, 0x3, 0xe, 0x3, 0xa, 0xd, 0xe, 0xc, 0x1, 0x7,
                                    0x5, 0x1, 0x2, 0x7, 0x7, 0x5, 0x0, 0x9, 0x9, 0xd, 0xa, 0x2, 0xf,
                                    0x5, 0x9, 0x0, 0xb, 0x0, 0x6, 0x6, 0x7, 0x3, 0x2, 0x2, 0xa};

// The linear map on a pair of 4-bit elements (multiplication by 2 in GF(2^4)).
void linear(uint8_t& a, uint8_t& b) {
  b ^= ((a << 1) ^ (a >> 3) ^ ((a >> 2) & 2)) & 0xf;
  a ^= ((b << 1) ^ (b >> 3) ^ ((b >> 2) & 2)) & 0xf;
}

// The permutation P_d on n = 2^d elements: swap within quads, split even/odd, swap
// pairs in the second half. Works on any element type (values or labels).
template <typename T>
void permute(T* elements, size_t n) {
  T tmp[256];
  for (size_t i = 0; i < n; i += 4) {
    T t = elements[i + 2];
    elements[i + 2] = elements[i + 3];
    elements[i + 3] = t;
  }
  for (size_t i = 0; i < n / 2; ++i) {
    tmp[i] = elements[2 * i];
    tmp[i + n / 2] = elements[2 * i + 1];
  }
  for (size_t i = n / 2; i < n; i += 2) {
    T t = tmp[i];
    tmp[i] = tmp[i + 1];
    tmp[i + 1] = t;
  }
  std::memcpy(elements, tmp, n * sizeof(T));
}

struct RoundConstants {
  // [round][group][word]: group 0 drives the even elements, 1 the odd ones.
  uint64_t c[42][2][2];

  RoundConstants() {
    std::memset(c, 0, sizeof(c));
    uint8_t reference[64];
    std::memcpy(reference, kSqrt2Fraction, sizeof(reference));
    // Position of every reference element in the bitsliced state: group (even or
    // odd) and bit 0..127 within the group's 128-bit plane.
    uint8_t group[256];
    uint8_t bit[256];
    for (int i = 0; i < 128; ++i) {
      uint8_t b = static_cast<uint8_t>(8 * (i >> 3) + 7 - (i & 7));
      group[2 * i] = 0;
      bit[2 * i] = b;
      group[2 * i + 1] = 1;
      bit[2 * i + 1] = b;
    }
    uint16_t source[256];
    for (int k = 0; k < 256; ++k) source[k] = static_cast<uint16_t>(k);
    permute(source, 256);  // element k of a new round was element source[k] before

    for (int round = 0; round < 42; ++round) {
      for (int k = 0; k < 256; ++k) {
        unsigned selector = (reference[k >> 2] >> (3 - (k & 3))) & 1;
        c[round][group[k]][bit[k] >> 6] |= static_cast<uint64_t>(selector) << (bit[k] & 63);
      }
      uint8_t swap = static_cast<uint8_t>(1u << (round % 7));
      uint8_t newGroup[256], newBit[256];
      for (int k = 0; k < 256; ++k) {
        uint16_t from = source[k];
        newGroup[k] = group[from];
        newBit[k] = group[from] == 1 ? static_cast<uint8_t>(bit[from] ^ swap) : bit[from];
      }
      std::memcpy(group, newGroup, sizeof(group));
      std::memcpy(bit, newBit, sizeof(bit));

      uint8_t next[64];
      for (int i = 0; i < 64; ++i) next[i] = kSbox[0][reference[i]];
      for (int i = 0; i < 64; i += 2) linear(next[i], next[i + 1]);
      permute(next, 64);
      std::memcpy(reference, next, sizeof(reference));
    }
  }
};

const RoundConstants& roundConstants() {
  static const RoundConstants constants;
  return constants;
}

// --- Bitsliced round -----------------------------------------------------------
// Each 128-bit plane is one two-lane vector (SSE2 on x86-64, plain words
// elsewhere, through the compiler's generic vector extension).

typedef uint64_t Lanes __attribute__((vector_size(16)));

inline Lanes swapLanes(Lanes x) {
#if defined(__clang__)
  return __builtin_shufflevector(x, x, 1, 0);
#else
  return __builtin_shuffle(x, Lanes{1, 0});
#endif
}

// Both S-boxes over bit planes (m0 the most significant), the constant bit cc
// choosing S1 over S0.
inline void sbox(Lanes& m0, Lanes& m1, Lanes& m2, Lanes& m3, Lanes cc) {
  m3 = ~m3;
  m0 ^= ~m2 & cc;
  Lanes t = cc ^ (m0 & m1);
  m0 ^= m2 & m3;
  m3 ^= ~m1 & m2;
  m1 ^= m0 & m2;
  m2 ^= m0 & ~m3;
  m0 ^= m1 | m3;
  m3 ^= m1 & m2;
  m1 ^= t & m0;
  m2 ^= t;
}

// The linear map over bit planes: (m0..m3) = a, (m4..m7) = b.
inline void linearPlanes(Lanes& m0, Lanes& m1, Lanes& m2, Lanes& m3, Lanes& m4, Lanes& m5, Lanes& m6,
                         Lanes& m7) {
  m4 ^= m1;
  m5 ^= m2;
  m6 ^= m0 ^ m3;
  m7 ^= m0;
  m0 ^= m5;
  m1 ^= m6;
  m2 ^= m4 ^ m7;
  m3 ^= m4;
}

// Swaps neighbouring groups of Shift bits within each 64-bit lane, or the two
// lanes for Shift = 64.
template <unsigned Shift>
inline Lanes swapBits(Lanes x) {
  if constexpr (Shift == 64) {
    return swapLanes(x);
  } else {
    constexpr uint64_t low = Shift == 1    ? 0x5555555555555555ULL
                             : Shift == 2  ? 0x3333333333333333ULL
                             : Shift == 4  ? 0x0f0f0f0f0f0f0f0fULL
                             : Shift == 8  ? 0x00ff00ff00ff00ffULL
                             : Shift == 16 ? 0x0000ffff0000ffffULL
                                           : 0x00000000ffffffffULL;
    const Lanes mask = {low, low};
    return ((x & mask) << Shift) | ((x >> Shift) & mask);
  }
}

template <unsigned Shift>
inline void round(Lanes (&x)[8], const uint64_t (&c)[2][2]) {
  Lanes c0 = {c[0][0], c[0][1]};
  Lanes c1 = {c[1][0], c[1][1]};
  sbox(x[0], x[2], x[4], x[6], c0);
  sbox(x[1], x[3], x[5], x[7], c1);
  linearPlanes(x[0], x[2], x[4], x[6], x[1], x[3], x[5], x[7]);
  x[1] = swapBits<Shift>(x[1]);
  x[3] = swapBits<Shift>(x[3]);
  x[5] = swapBits<Shift>(x[5]);
  x[7] = swapBits<Shift>(x[7]);
}

void e8(uint64_t (&state)[8][2]) {
  const RoundConstants& rc = roundConstants();
  Lanes x[8];
  for (int i = 0; i < 8; ++i) x[i] = Lanes{state[i][0], state[i][1]};
  for (int r = 0; r < 42; r += 7) {
    round<1>(x, rc.c[r]);
    round<2>(x, rc.c[r + 1]);
    round<4>(x, rc.c[r + 2]);
    round<8>(x, rc.c[r + 3]);
    round<16>(x, rc.c[r + 4]);
    round<32>(x, rc.c[r + 5]);
    round<64>(x, rc.c[r + 6]);
  }
  for (int i = 0; i < 8; ++i) {
    state[i][0] = x[i][0];
    state[i][1] = x[i][1];
  }
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline void store64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

Jh::Jh(int hashBits) : hashBits_(hashBits) {
  if (hashBits != 224 && hashBits != 256 && hashBits != 384 && hashBits != 512) {
    throw std::invalid_argument("JH output size must be 224, 256, 384 or 512 bits");
  }
  // H(-1) holds the output size in its first two bytes (big-endian); H(0) is
  // its compression with an all-zero block.
  std::memset(state_, 0, sizeof(state_));
  uint8_t first[8] = {static_cast<uint8_t>(hashBits >> 8), static_cast<uint8_t>(hashBits & 0xff)};
  state_[0][0] = load64(first);
  uint8_t zero[64] = {0};
  compress(zero);
}

void Jh::compress(const uint8_t* block) {
  uint64_t m[8];
  for (int i = 0; i < 8; ++i) m[i] = load64(block + 8 * i);
  for (int i = 0; i < 8; ++i) state_[i >> 1][i & 1] ^= m[i];
  e8(state_);
  for (int i = 0; i < 8; ++i) state_[(8 + i) >> 1][i & 1] ^= m[i];
}

void Jh::update(const void* data, size_t length) {
  totalBytes_ += length;
  bufferBlocks(buffer_, buffered_, data, length, [this](const uint8_t* block) { compress(block); });
}

void Jh::finish(uint8_t* out) {
  // Padding: a 1 bit, zeros, then the 128-bit big-endian bit length; always at
  // least 512 bits, so a partial block is followed by a whole block of padding.
  uint64_t bits = totalBytes_ * 8;
  uint64_t bitsHigh = totalBytes_ >> 61;
  std::memset(buffer_ + buffered_, 0, 64 - buffered_);
  buffer_[buffered_] = 0x80;
  if (buffered_ != 0) {
    compress(buffer_);
    std::memset(buffer_, 0, 64);
  }
  for (int i = 0; i < 8; ++i) {
    buffer_[63 - i] = static_cast<uint8_t>(bits >> (8 * i));
    buffer_[55 - i] = static_cast<uint8_t>(bitsHigh >> (8 * i));
  }
  compress(buffer_);
  uint8_t bytes[128];
  for (int i = 0; i < 16; ++i) store64(bytes + 8 * i, state_[i >> 1][i & 1]);
  std::memcpy(out, bytes + 128 - hashBits_ / 8, hashBits_ / 8);
}

void jh256(const void* data, size_t length, uint8_t* out) {
  Jh jh(256);
  jh.update(data, length);
  jh.finish(out);
}

int jh_hash(int hashBits, const void* data, uint64_t dataBits, void* out) {
  if ((hashBits != 224 && hashBits != 256 && hashBits != 384 && hashBits != 512) || dataBits % 8 != 0) {
    return 1;
  }
  Jh jh(hashBits);
  jh.update(data, static_cast<size_t>(dataBits / 8));
  jh.finish(static_cast<uint8_t*>(out));
  return 0;
}

}  // namespace Crypto
