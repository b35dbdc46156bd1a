#pragma once

// 128-bit multiply and divide on 64-bit words, for reward scaling and the like.

#include <cstdint>
#include <stdexcept>

// Returns the low word of multiplier * multiplicand and writes the high word.
inline uint64_t mul128(uint64_t multiplier, uint64_t multiplicand, uint64_t* productHi) {
  unsigned __int128 product = static_cast<unsigned __int128>(multiplier) * multiplicand;
  *productHi = static_cast<uint64_t>(product >> 64);
  return static_cast<uint64_t>(product);
}

// Divides the 128-bit number (dividendHi, dividendLo) by a 32-bit divisor: writes
// the 128-bit quotient and returns the remainder. A zero divisor throws
// std::invalid_argument and writes nothing.
inline uint32_t div128_32(uint64_t dividendHi, uint64_t dividendLo, uint32_t divisor, uint64_t* quotientHi,
                          uint64_t* quotientLo) {
  if (divisor == 0) {
    throw std::invalid_argument("div128_32: division by zero");
  }
  unsigned __int128 dividend = (static_cast<unsigned __int128>(dividendHi) << 64) | dividendLo;
  unsigned __int128 quotient = dividend / divisor;
  *quotientHi = static_cast<uint64_t>(quotient >> 64);
  *quotientLo = static_cast<uint64_t>(quotient);
  return static_cast<uint32_t>(dividend % divisor);
}
