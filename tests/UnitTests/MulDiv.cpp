/*
 * Checks mul128 and div128_32 against fixed expected values. mul128 returns the low 64 bits of a
 * product and stores the high 64 through its pointer; div128_32 takes a dividend as high and low
 * halves with a 32-bit divisor, stores the quotient in two halves and returns the remainder. The
 * cases go from zero and one to operands whose 32-bit partial products carry into the high half.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "crypto/WideArithmetic.h"

namespace {

TEST(mul128, handles_zero) {
  uint64_t hi, lo;

  lo = mul128(0, 0, &hi);
  ASSERT_EQ(lo, 0);
  ASSERT_EQ(hi, 0);

  lo = mul128(7, 0, &hi);
  ASSERT_EQ(lo, 0);
  ASSERT_EQ(hi, 0);

  lo = mul128(0, 7, &hi);
  ASSERT_EQ(lo, 0);
  ASSERT_EQ(hi, 0);
}

TEST(mul128, handles_one) {
  uint64_t hi, lo;

  lo = mul128(1, 1, &hi);
  ASSERT_EQ(lo, 1);
  ASSERT_EQ(hi, 0);

  lo = mul128(7, 1, &hi);
  ASSERT_EQ(lo, 7);
  ASSERT_EQ(hi, 0);

  lo = mul128(1, 7, &hi);
  ASSERT_EQ(lo, 7);
  ASSERT_EQ(hi, 0);
}

TEST(mul128_without_carry, multiplies_correctly) {
  uint64_t hi, lo;

  lo = mul128(0x0000000000000001, 0xffffffffffffffff, &hi);
  ASSERT_EQ(lo, 0xffffffffffffffff);
  ASSERT_EQ(hi, 0);

  lo = mul128(0xffffffffffffffff, 0x0000000000000001, &hi);
  ASSERT_EQ(lo, 0xffffffffffffffff);
  ASSERT_EQ(hi, 0);

  lo = mul128(0x1111111111111111, 0x1111111111111111, &hi);
  ASSERT_EQ(lo, 0x0fedcba987654321);
  ASSERT_EQ(hi, 0x0123456789abcdf0);
}

// Split into 32-bit halves, each partial product is 0xc400000000000000. The two middle ones add up
// to 0x18800000000000000, one bit more than 64 bits hold, and that bit must reach the high half.
// The low word itself does not overflow.
TEST(mul128_with_carry_1_only, multiplies_correctly) {
  uint64_t hi, lo;

  lo = mul128(0xe0000000e0000000, 0xe0000000e0000000, &hi);
  ASSERT_EQ(lo, 0xc400000000000000);
  ASSERT_EQ(hi, 0xc400000188000000);
}

// Here the middle products sum to 0x1fffffffe0000000 and fit in 64 bits. The carry arises in the
// low word instead, where 0xe000000000000000 plus 0xfffffffe00000001 overflows and adds one to the
// high half.
TEST(mul128_with_carry_2_only, multiplies_correctly) {
  uint64_t hi, lo;

  lo = mul128(0x10000000ffffffff, 0x10000000ffffffff, &hi);
  ASSERT_EQ(lo, 0xdffffffe00000001);
  ASSERT_EQ(hi, 0x0100000020000000);
}

TEST(mul128_with_carry_1_and_2, multiplies_correctly) {
  uint64_t hi, lo;

  lo = mul128(0xf9f0fafbfcfdfeff, 0xf1f2f3f4f5f6f7f8, &hi);
  ASSERT_EQ(lo, 0x52118e5f3b211008);
  ASSERT_EQ(hi, 0xec39104363716e59);

  lo = mul128(0xffffffffffffffff, 0xffffffffffffffff, &hi);
  ASSERT_EQ(lo, 0x0000000000000001);
  ASSERT_EQ(hi, 0xfffffffffffffffe);
}

TEST(div128_32, handles_zero) {
  uint32_t reminder;
  uint64_t hi;
  uint64_t lo;

  reminder = div128_32(0, 0, 7, &hi, &lo);
  ASSERT_EQ(reminder, 0);
  ASSERT_EQ(hi, 0);
  ASSERT_EQ(lo, 0);
}

TEST(div128_32, handles_one) {
  uint32_t reminder;
  uint64_t hi;
  uint64_t lo;

  reminder = div128_32(0, 7, 1, &hi, &lo);
  ASSERT_EQ(reminder, 0);
  ASSERT_EQ(hi, 0);
  ASSERT_EQ(lo, 7);

  reminder = div128_32(7, 0, 1, &hi, &lo);
  ASSERT_EQ(reminder, 0);
  ASSERT_EQ(hi, 7);
  ASSERT_EQ(lo, 0);
}

TEST(div128_32, handles_if_dividend_less_divider) {
  uint32_t reminder;
  uint64_t hi;
  uint64_t lo;

  reminder = div128_32(0, 1383746, 1645825, &hi, &lo);
  ASSERT_EQ(reminder, 1383746);
  ASSERT_EQ(hi, 0);
  ASSERT_EQ(lo, 0);
}

TEST(div128_32, handles_if_dividend_dwords_less_divider) {
  uint32_t reminder;
  uint64_t hi;
  uint64_t lo;

  // Each 32-bit piece of this dividend is below the divisor, so the top quotient piece is zero and
  // the result depends on carrying the remainder from piece to piece.
  reminder = div128_32(0x5b63c26eda48d4b9, 0x3b342468818adc29, 0xfffffff0, &hi, &lo);
  ASSERT_EQ(reminder, 0xB9C924E9);
  ASSERT_EQ(hi, 0x000000005B63C274);
  ASSERT_EQ(lo, 0x9084FC024383E48C);
}

TEST(div128_32, works_correctly) {
  uint32_t reminder;
  uint64_t hi;
  uint64_t lo;

  reminder = div128_32(2, 0, 2, &hi, &lo);
  ASSERT_EQ(reminder, 0);
  ASSERT_EQ(hi, 1);
  ASSERT_EQ(lo, 0);

  reminder = div128_32(0x0000000200000002, 0, 2, &hi, &lo);
  ASSERT_EQ(reminder, 0);
  ASSERT_EQ(hi, 0x0000000100000001);
  ASSERT_EQ(lo, 0);

  reminder = div128_32(0xffffffffffffffff, 5846, 0xffffffff, &hi, &lo);
  ASSERT_EQ(reminder, 5846);
  ASSERT_EQ(hi, 0x0000000100000001);
  ASSERT_EQ(lo, 0);

  // The high half gives 0x100000000 and leaves 0xfffffffe; carried into the zero low half, that
  // yields the digit 0xfffffffe twice and the same remainder again.
  reminder = div128_32(0xfffffffffffffffe, 0, 0xffffffff, &hi, &lo);
  ASSERT_EQ(reminder, 0xfffffffe);
  ASSERT_EQ(hi, 0x0000000100000000);
  ASSERT_EQ(lo, 0xfffffffefffffffe);

  reminder = div128_32(0x2b61af35cfc2ba29, 0xecceb41b82b2d794, 0x2cc48bd7, &hi, &lo);
  ASSERT_EQ(reminder, 0x1a6dc2e5);
  ASSERT_EQ(hi, 0x00000000f812c1f8);
  ASSERT_EQ(lo, 0xddf2fdb09bc2e2e9);
}

}  // namespace
