/*
 * Exercises an index that keeps running deposit and interest totals per block height but stores an
 * entry only where a block changes them. Most tests start from the same four-block index and then
 * look up heights, pop blocks or serialize it. The others cover an empty index, additions that
 * overflow and encoded data that breaks the ordering rules, where a refused operation must leave
 * the index as it was.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "Chain/DepositIndex.h"
#include "Serialization/BinarySerializationTools.h"
#include "TestSupport.h"

using namespace Quorvel;
using ByteLayerTests::bytes;
using ByteLayerTests::expectRuntimeError;
using Entry = DepositIndex::DepositIndexEntry;

namespace {

// Blocks 0 and 2 change nothing. Block 1 brings the totals to 5 and 1, and block 3 lowers the
// amount to 5 - 2 = 3 while the interest stays 1. The entries are therefore {1, 5, 1} and {3, 3,
// 1}.
DepositIndex fourBlocks() {
  DepositIndex index;
  index.pushBlock(0, 0);
  index.pushBlock(5, 1);
  index.pushBlock(0, 0);
  index.pushBlock(-2, 0);
  return index;
}

}  // namespace

TEST(DepositIndex, pushStoresOnlyChangingBlocks) {
  DepositIndex index = fourBlocks();
  EXPECT_EQ(4u, index.size());
  EXPECT_EQ((std::vector<Entry>{{1, 5, 1}, {3, 3, 1}}), index.entries());
  const struct {
    uint32_t height;
    int64_t amount;
    // A lookup uses the last entry at or below the height: 0 lies before the first entry and gives
    // zeros, 2 falls back to the entry at 1, and 100 uses the last one.
    uint64_t interest;
  } cases[] = {{0, 0, 0}, {1, 5, 1}, {2, 5, 1}, {3, 3, 1}, {100, 3, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.amount, index.depositAmountAtHeight(c.height)) << c.height;
    EXPECT_EQ(c.interest, index.depositInterestAtHeight(c.height)) << c.height;
  }
  EXPECT_EQ(3, index.fullDepositAmount());
  EXPECT_EQ(1u, index.fullInterestAmount());
  // upperBound gives the first entry strictly above the height, so asking for 1 skips the entry at
  // 1 itself.
  EXPECT_EQ(index.entries().begin() + 1, index.upperBound(1));
  EXPECT_EQ(index.entries().end(), index.upperBound(3));
}

TEST(DepositIndex, emptyIndexAnswersZero) {
  DepositIndex index(10);
  for (uint32_t h : {0u, 1u, 0xffffffffu}) {
    EXPECT_EQ(0, index.depositAmountAtHeight(h));
    EXPECT_EQ(0u, index.depositInterestAtHeight(h));
  }
  EXPECT_EQ(0, index.fullDepositAmount());
  DepositIndex wide(0xffffffffu);  // expected height + 1 wraps to 0: reserves nothing
  EXPECT_EQ(0u, wide.size());
}

TEST(DepositIndex, popBlock) {
  DepositIndex index = fourBlocks();
  index.popBlock();
  EXPECT_EQ(3u, index.size());
  EXPECT_EQ((std::vector<Entry>{{1, 5, 1}}), index.entries());
  // Block 2 has no entry, so this pop lowers the block count and leaves the entries alone.
  index.popBlock();
  EXPECT_EQ(2u, index.size());
  EXPECT_EQ(1u, index.entries().size());
  index.popBlock();
  index.popBlock();
  EXPECT_EQ(0u, index.size());
  EXPECT_TRUE(index.entries().empty());
  index.popBlock();  // popping an empty index is a no-op
  EXPECT_EQ(0u, index.size());
  // The next block is numbered from the current count, so after the index is emptied it gets
  // height 0 again.
  index.pushBlock(1, 0);
  EXPECT_EQ((std::vector<Entry>{{0, 1, 0}}), index.entries());
}

// Removes the blocks from the given height upwards and returns how many went. With four blocks,
// popping from 2 removes blocks 2 and 3. A height at or past the end removes none.
TEST(DepositIndex, popBlocks) {
  const struct {
    uint32_t from;
    uint32_t removed;
    uint32_t size;
    std::vector<Entry> entries;
  } cases[] = {
      {0, 4, 0, {}},
      {1, 3, 1, {}},
      {2, 2, 2, {{1, 5, 1}}},
      {3, 1, 3, {{1, 5, 1}}},
      {4, 0, 4, {{1, 5, 1}, {3, 3, 1}}},
      {1000, 0, 4, {{1, 5, 1}, {3, 3, 1}}},
  };
  for (const auto& c : cases) {
    DepositIndex index = fourBlocks();
    EXPECT_EQ(c.removed, index.popBlocks(c.from)) << c.from;
    EXPECT_EQ(c.size, index.size()) << c.from;
    EXPECT_EQ(c.entries, index.entries()) << c.from;
  }
}

TEST(DepositIndex, checkedAddition) {
  DepositIndex index;
  index.pushBlock(std::numeric_limits<int64_t>::max(), std::numeric_limits<uint64_t>::max());
  EXPECT_THROW(index.pushBlock(1, 0), std::overflow_error);
  // Amount and interest are checked separately: here the amount is unchanged and the interest
  // alone overflows.
  EXPECT_THROW(index.pushBlock(0, 1), std::overflow_error);
  EXPECT_EQ(1u, index.size());  // a refused push changes nothing
  EXPECT_EQ(1u, index.entries().size());
  index.pushBlock(-1, 0);
  EXPECT_EQ(std::numeric_limits<int64_t>::max() - 1, index.fullDepositAmount());

  DepositIndex negative;
  negative.pushBlock(std::numeric_limits<int64_t>::min(), 0);
  EXPECT_THROW(negative.pushBlock(-1, 0), std::overflow_error);
}

TEST(DepositIndex, serializationRoundTripAndLayout) {
  DepositIndex index = fourBlocks();
  std::vector<uint8_t> encoded = toBinaryArray(index);
  // blockCount 4, 2 entries: {1, 5, 1}, {3, 3, 1}
  EXPECT_EQ(bytes("04 02 01 05 01 03 03 01"), encoded);
  DepositIndex back;
  ASSERT_TRUE(fromBinaryArray(back, encoded));
  EXPECT_TRUE(back == index);

  DepositIndex negative;
  negative.pushBlock(-1, 0);
  // One block, one entry, height 0, then -1 as the ten-byte varint of its 64-bit pattern, then
  // interest 0.
  EXPECT_EQ(bytes("01 01 00 ff ff ff ff ff ff ff ff ff 01 00"), toBinaryArray(negative));
  DepositIndex negativeBack;
  ASSERT_TRUE(fromBinaryArray(negativeBack, toBinaryArray(negative)));
  EXPECT_TRUE(negativeBack == negative);
}

TEST(DepositIndex, readingRefusesInconsistentData) {
  const char* inputs[] = {
      "04 02 03 05 01 01 03 01",  // heights not increasing
      "04 02 01 05 01 01 03 01",  // repeated height
      "02 01 02 05 01",           // height beyond the block count
      "00 01 00 05 01",           // entries with no blocks
      "04 01 01 00 00",           // an entry that changes nothing
  };
  for (const char* input : inputs) {
    DepositIndex index;
    std::vector<uint8_t> data = bytes(input);
    Common::MemoryInputStream in(data.data(), data.size());
    BinaryInputStreamSerializer s(in);
    expectRuntimeError([&] { index.serialize(s); }, "DepositIndex: inconsistent data");
    // Checked after the exception, so entries read before the fault was found must not have been
    // kept.
    EXPECT_EQ(0u, index.size()) << input;
    EXPECT_TRUE(index.entries().empty()) << input;
  }
  // Appending to a non-empty index must keep the order too.
  DepositIndex index = fourBlocks();
  // Declares eight blocks and one entry at height 2. The index already ends with an entry at
  // height 3, so the new one would break the increasing order.
  std::vector<uint8_t> data = bytes("08 01 02 01 01");
  Common::MemoryInputStream in(data.data(), data.size());
  BinaryInputStreamSerializer s(in);
  expectRuntimeError([&] { index.serialize(s); }, "DepositIndex: inconsistent data");
  EXPECT_TRUE(index == fourBlocks());
}
