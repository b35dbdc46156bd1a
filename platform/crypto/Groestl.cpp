#include "crypto/Groestl.h"

#include <cstring>

#include "crypto/BlockBuffer.h"

namespace Crypto {

namespace {

uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  while (b != 0) {
    if (b & 1) product ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
    b >>= 1;
  }
  return product;
}

// Lookup tables built once from the definitions: the AES S-box (inverse in
// GF(2^8) followed by the affine map) merged with the MixBytes column of each
// row, so that one round is 64 lookups.
struct Tables {
  uint64_t t[8][256];

  Tables() {
    uint8_t sbox[256];
    for (int x = 0; x < 256; ++x) {
      uint8_t inverse = 0;
      for (int y = 1; y < 256 && x != 0; ++y) {
        if (gmul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) {
          inverse = static_cast<uint8_t>(y);
          break;
        }
      }
      uint8_t s = inverse;
      for (int shift = 1; shift <= 4; ++shift) {
        s ^= static_cast<uint8_t>((inverse << shift) | (inverse >> (8 - shift)));
      }
      sbox[x] = static_cast<uint8_t>(s ^ 0x63);
    }
    // MixBytes: the circulant matrix circ(02, 02, 03, 04, 05, 03, 05, 07); row i,
    // column k holds circ[(k - i) mod 8].
    const uint8_t circ[8] = {2, 2, 3, 4, 5, 3, 5, 7};
    for (int k = 0; k < 8; ++k) {
      for (int x = 0; x < 256; ++x) {
        uint64_t column = 0;
        for (int i = 0; i < 8; ++i) {
          column |= static_cast<uint64_t>(gmul(circ[(k - i + 8) % 8], sbox[x])) << (8 * i);
        }
        t[k][x] = column;
      }
    }
  }
};

const Tables& tables() {
  static const Tables instance;
  return instance;
}

constexpr int kShiftP[8] = {0, 1, 2, 3, 4, 5, 6, 7};
constexpr int kShiftQ[8] = {1, 3, 5, 7, 0, 2, 4, 6};

// One round of P or Q on columns held as 64-bit words (byte i of a word is
// row i): AddRoundConstant, then SubBytes, ShiftBytes and MixBytes through the
// tables. ShiftBytes takes row i of column j from column j + shift[i].
template <bool IsQ>
inline void round(const uint64_t (&t)[8][256], uint64_t (&a)[8], uint64_t round) {
  constexpr const int* shift = IsQ ? kShiftQ : kShiftP;
#pragma GCC unroll 8
  for (uint64_t j = 0; j < 8; ++j) {
    if (IsQ) {
      a[j] ^= ~(((j << 4) ^ round) << 56);
    } else {
      a[j] ^= (j << 4) ^ round;
    }
  }
  uint64_t out[8];
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) {
    uint64_t column = 0;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      column ^= t[i][static_cast<uint8_t>(a[(j + shift[i]) & 7] >> (8 * i))];
    }
    out[j] = column;
  }
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) a[j] = out[j];
}

template <bool IsQ>
void permutation(uint64_t (&a)[8]) {
  const uint64_t(&t)[8][256] = tables().t;
  for (uint64_t r = 0; r < 10; ++r) round<IsQ>(t, a, r);
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

Groestl256::Groestl256() {
  // The initial value is the output size in bits, big-endian, at the end.
  std::memset(h_, 0, sizeof(h_));
  h_[7] = static_cast<uint64_t>(0x01) << 48;  // byte 62 = 0x01, byte 63 = 0x00
}

void Groestl256::compress(const uint8_t* block) {
  // f(h, m) = P(h ^ m) ^ Q(m) ^ h
  uint64_t p[8], q[8];
  for (int j = 0; j < 8; ++j) {
    q[j] = load64(block + 8 * j);
    p[j] = h_[j] ^ q[j];
  }
  permutation<false>(p);
  permutation<true>(q);
  for (int j = 0; j < 8; ++j) h_[j] ^= p[j] ^ q[j];
  ++blocks_;
}

void Groestl256::update(const void* data, size_t length) {
  bufferBlocks(buffer_, buffered_, data, length, [this](const uint8_t* block) { compress(block); });
}

void Groestl256::finish(uint8_t* out) {
  // Padding: a 1 bit, zeros, then the 64-bit big-endian count of blocks
  // (padding included).
  std::memset(buffer_ + buffered_, 0, 64 - buffered_);
  buffer_[buffered_] = 0x80;
  uint64_t total = blocks_ + (buffered_ <= 55 ? 1 : 2);
  if (buffered_ > 55) {
    compress(buffer_);
    std::memset(buffer_, 0, 64);
  }
  for (int i = 0; i < 8; ++i) buffer_[63 - i] = static_cast<uint8_t>(total >> (8 * i));
  compress(buffer_);
  // Output: the last 256 bits of P(h) ^ h.
  uint64_t p[8];
  std::memcpy(p, h_, sizeof(p));
  permutation<false>(p);
  for (int j = 4; j < 8; ++j) {
    uint64_t v = p[j] ^ h_[j];
    for (int i = 0; i < 8; ++i) out[8 * (j - 4) + i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

int groestl(const void* data, uint64_t dataBits, void* out) {
  if (dataBits % 8 != 0) return 1;
  Groestl256 g;
  g.update(data, static_cast<size_t>(dataBits / 8));
  g.finish(static_cast<uint8_t*>(out));
  return 0;
}

}  // namespace Crypto
