/*
 * Checks the 128-bit multiply and divide helpers against each other, and checks amount splitting
 * by properties its output must have rather than by fixed results.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "crypto/DecomposeAmount.h"
#include "crypto/WideArithmetic.h"

TEST(WideArithmetic, zeroDivisorThrowsAndWritesNothing) {
  // Nonzero markers, so a write made before the throw would show.
  uint64_t hi = 11, lo = 12;
  EXPECT_THROW(div128_32(1, 2, 0, &hi, &lo), std::invalid_argument);
  EXPECT_EQ(11u, hi);
  EXPECT_EQ(12u, lo);
}

TEST(WideArithmetic, divisionInvertsMultiplication) {
  const uint64_t values[] = {1, 3, 0xffffffff, 0x100000000, 0x123456789abcdef0, 0xffffffffffffffff};
  const uint32_t divisors[] = {1, 2, 10, 0x7fffffff, 0xffffffff};
  for (uint64_t a : values) {
    for (uint32_t d : divisors) {
      uint64_t hi;
      // With a = 2^64 - 1 and d = 0xffffffff, hi is 0xfffffffe, so the division has to carry a
      // nonzero high word down.
      uint64_t lo = mul128(a, d, &hi);
      uint64_t qhi, qlo;
      EXPECT_EQ(0u, div128_32(hi, lo, d, &qhi, &qlo));
      EXPECT_EQ(0u, qhi);
      EXPECT_EQ(a, qlo);
    }
  }
}

TEST(AmountDecomposition, partsAddUpAndDustIsTheLowestParts) {
  const uint64_t amounts[] = {
      1, 9, 10, 101, 8900100, 12345678123456, 10000000000000000000ull, 18446744073709551615ull};
  const uint64_t thresholds[] = {0, 1, 99, 100, 1000000, 18446744073709551615ull};
  for (uint64_t amount : amounts) {
    for (uint64_t threshold : thresholds) {
      std::vector<uint64_t> chunks;
      // Stays 0 if the dust callback never runs, so the sum below still holds.
      uint64_t dust = 0;
      int dustCalls = 0;
      Quorvel::decompose_amount_into_digits(
          amount, threshold, [&](uint64_t c) { chunks.push_back(c); },
          [&](uint64_t d) {
            dust = d;
            ++dustCalls;
          });
      uint64_t sum = dust;
      for (size_t i = 0; i < chunks.size(); ++i) {
        sum += chunks[i];
        EXPECT_NE(0u, chunks[i]);
        if (i > 0) {
          EXPECT_LT(chunks[i - 1], chunks[i]);
        }
        // For 101 with threshold 1, dust 1 and chunk 100 satisfy every check here.
        EXPECT_GT(chunks[i], dust);
      }
      EXPECT_EQ(amount, sum) << amount << " " << threshold;
      EXPECT_LE(dust, threshold);
      EXPECT_LE(dustCalls, 1);
      // Zero dust must not be reported at all.
      EXPECT_EQ(dustCalls == 1, dust != 0);
    }
  }
}
