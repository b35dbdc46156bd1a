/*
 * XORs the input with a key stream made in 64-byte blocks. Constant, key, counter and IV fill a
 * sixteen-word state; each block scrambles a copy, adds the state back and serializes it
 * little-endian. Only the counter changes between blocks, so the same key and IV repeat the same
 * stream.
 */
#include "crypto/Chacha.h"

#include <cstring>

namespace {

inline uint32_t rotl(uint32_t x, unsigned n) {
  // n must be 1 to 31, since a shift by 32 is undefined; the callers pass 16, 12, 8 and 7.
  return (x << n) | (x >> (32 - n));
}

inline uint32_t load32le(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void quarterRound(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 7);
}

}  // namespace

void chacha(size_t doubleRounds, const void* data, size_t length, const void* key, const void* iv,
            char* cipher) {
  const uint8_t* k = static_cast<const uint8_t*>(key);
  const uint8_t* n = static_cast<const uint8_t*>(iv);
  const uint8_t* in = static_cast<const uint8_t*>(data);
  uint8_t* out = reinterpret_cast<uint8_t*>(cipher);

  uint32_t state[16];
  static const uint8_t sigma[] = "expand 32-byte k";
  for (int i = 0; i < 4; ++i) state[i] = load32le(sigma + 4 * i);
  for (int i = 0; i < 8; ++i) state[4 + i] = load32le(k + 4 * i);
  state[12] = 0;  // 64-bit block counter, low word first
  state[13] = 0;
  state[14] = load32le(n);
  state[15] = load32le(n + 4);

  while (length > 0) {
    uint32_t x[16];
    std::memcpy(x, state, sizeof(x));
    for (size_t r = 0; r < doubleRounds; ++r) {
      quarterRound(x, 0, 4, 8, 12);
      quarterRound(x, 1, 5, 9, 13);
      quarterRound(x, 2, 6, 10, 14);
      quarterRound(x, 3, 7, 11, 15);
      // The four calls above mix the columns of the 4x4 state, these its diagonals, so changes
      // spread between columns.
      quarterRound(x, 0, 5, 10, 15);
      quarterRound(x, 1, 6, 11, 12);
      quarterRound(x, 2, 7, 8, 13);
      quarterRound(x, 3, 4, 9, 14);
    }
    uint8_t stream[64];
    for (int i = 0; i < 16; ++i) {
      uint32_t v = x[i] + state[i];
      stream[4 * i] = static_cast<uint8_t>(v);
      stream[4 * i + 1] = static_cast<uint8_t>(v >> 8);
      stream[4 * i + 2] = static_cast<uint8_t>(v >> 16);
      stream[4 * i + 3] = static_cast<uint8_t>(v >> 24);
    }
    // The last block may be partial: 100 bytes take 64, then 36, and the unused stream bytes are
    // dropped.
    size_t take = length < 64 ? length : 64;
    for (size_t i = 0; i < take; ++i) out[i] = static_cast<uint8_t>(in[i] ^ stream[i]);
    in += take;
    out += take;
    length -= take;
    // Carry into the high word when the low one wraps from 0xFFFFFFFF to 0.
    if (++state[12] == 0) ++state[13];
  }
}
