/*
 * Checks how an amount is cut into decimal chunks and dust by giving two recording handlers to the
 * splitter and comparing their records with fixed results. Chunks are expected as a digit times
 * its power of ten, smallest first, with zero digits left out. The second argument limits how much
 * of the low end goes to the dust handler instead. Each case gets a fresh fixture, so both records
 * start empty.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "crypto/DecomposeAmount.h"

namespace {

// Keeps chunks in call order, so comparing the vectors checks order too. The mutable record lets
// the const call operator store into it.
struct chunk_recorder {
  void operator()(uint64_t chunk) const { m_chunks.push_back(chunk); }
  mutable std::vector<uint64_t> m_chunks;
};

struct dust_recorder {
  void operator()(uint64_t dust) const {
    m_dust = dust;
    m_has_dust = true;
  }
  mutable uint64_t m_dust = 0;
  // Tells no dust call at all from a call with zero, which m_dust alone cannot.
  mutable bool m_has_dust = false;
};

class decompose_amount_into_digits_test : public ::testing::Test {
protected:
  chunk_recorder m_chunk_handler;
  dust_recorder m_dust_handler;
};

TEST_F(decompose_amount_into_digits_test, is_correct_0) {
  std::vector<uint64_t> expected_chunks;
  Quorvel::decompose_amount_into_digits(0, 0, m_chunk_handler, m_dust_handler);
  ASSERT_EQ(m_chunk_handler.m_chunks, expected_chunks);
  ASSERT_EQ(m_dust_handler.m_has_dust, false);
}

TEST_F(decompose_amount_into_digits_test, is_correct_1) {
  std::vector<uint64_t> expected_chunks;
  Quorvel::decompose_amount_into_digits(0, 10, m_chunk_handler, m_dust_handler);
  ASSERT_EQ(m_chunk_handler.m_chunks, expected_chunks);
  ASSERT_EQ(m_dust_handler.m_has_dust, false);
}

TEST_F(decompose_amount_into_digits_test, is_correct_2) {
  uint64_t expected_chunks_arr[] = {10};
  std::vector<uint64_t> expected_chunks(expected_chunks_arr, expected_chunks_arr + 1);
  Quorvel::decompose_amount_into_digits(10, 0, m_chunk_handler, m_dust_handler);
  ASSERT_EQ(m_chunk_handler.m_chunks, expected_chunks);
  ASSERT_EQ(m_dust_handler.m_has_dust, false);
}

// The limit is inclusive: 10 against 10 is all dust. m_dust starts at 0, so reading 10 also proves
// the handler ran.
TEST_F(decompose_amount_into_digits_test, is_correct_3) {
  std::vector<uint64_t> expected_chunks;
  uint64_t expected_dust = 10;
  Quorvel::decompose_amount_into_digits(10, 10, m_chunk_handler, m_dust_handler);
  ASSERT_EQ(m_chunk_handler.m_chunks, expected_chunks);
  ASSERT_EQ(m_dust_handler.m_dust, expected_dust);
}

TEST_F(decompose_amount_into_digits_test, is_correct_4) {
  uint64_t expected_dust = 8100;
  std::vector<uint64_t> expected_chunks;
  Quorvel::decompose_amount_into_digits(8100, 1000000, m_chunk_handler, m_dust_handler);
  ASSERT_EQ(m_chunk_handler.m_chunks, expected_chunks);
  ASSERT_EQ(m_dust_handler.m_dust, expected_dust);
}

TEST_F(decompose_amount_into_digits_test, is_correct_5) {
  uint64_t expected_chunks_arr[] = {100, 900000, 8000000};
  std::vector<uint64_t> expected_chunks(expected_chunks_arr, expected_chunks_arr + 3);
  Quorvel::decompose_amount_into_digits(8900100, 10, m_chunk_handler, m_dust_handler);
  ASSERT_EQ(m_chunk_handler.m_chunks, expected_chunks);
  ASSERT_EQ(m_dust_handler.m_has_dust, false);
}

// With the limit at 1000 the 100 becomes dust, while adding 900000 would pass the limit, so the
// higher digits stay chunks.
TEST_F(decompose_amount_into_digits_test, is_correct_6) {
  uint64_t expected_chunks_arr[] = {900000, 8000000};
  std::vector<uint64_t> expected_chunks(expected_chunks_arr, expected_chunks_arr + 2);
  uint64_t expected_dust = 100;
  Quorvel::decompose_amount_into_digits(8900100, 1000, m_chunk_handler, m_dust_handler);
  ASSERT_EQ(m_chunk_handler.m_chunks, expected_chunks);
  ASSERT_EQ(m_dust_handler.m_dust, expected_dust);
}

}  // namespace
