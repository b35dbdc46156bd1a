#include "Hashing/Difficulty.h"

#include <cstring>

#include "crypto/WideArithmetic.h"

namespace Quorvel {

namespace {

inline uint64_t word(const Crypto::Hash& hash, int index) {
  uint64_t w = 0;
  for (int i = 7; i >= 0; --i) w = (w << 8) | hash.data[8 * index + i];
  return w;
}

// Adds b to a and reports whether the sum wrapped.
inline bool addCarry(uint64_t a, uint64_t b, uint64_t& sum) {
  sum = a + b;
  return sum < a;
}

}  // namespace

bool check_hash(const Crypto::Hash& hash, uint64_t difficulty) {
  uint64_t high, cur;
  // The top word first: a non-zero high half already puts bits at 2^256 and up.
  uint64_t top = mul128(word(hash, 3), difficulty, &high);
  if (high != 0) {
    return false;
  }
  uint64_t w1High, w2High, w0High;
  uint64_t w1Low = mul128(word(hash, 1), difficulty, &w1High);
  uint64_t w2Low = mul128(word(hash, 2), difficulty, &w2High);
  mul128(word(hash, 0), difficulty, &w0High);
  // Word 1 of the product: high(w0*d) + low(w1*d).
  bool carry = addCarry(w0High, w1Low, cur);
  // Word 2: high(w1*d) + low(w2*d) + that carry (at most one of the additions wraps).
  bool carry2 = addCarry(w1High, w2Low, cur);
  carry2 |= addCarry(cur, carry ? 1 : 0, cur);
  // Word 3: low(w3*d) + high(w2*d) + carry must stay within 64 bits.
  bool overflow = addCarry(top, w2High, cur);
  overflow |= addCarry(cur, carry2 ? 1 : 0, cur);
  return !overflow;
}

}  // namespace Quorvel
