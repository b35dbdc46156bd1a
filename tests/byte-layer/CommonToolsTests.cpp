/*
 * Tests small shared helpers against fixed tables: the median of a list, conversion between hex
 * text and bytes, and the ordering of string views. The cases concentrate on limits such as empty
 * input, values near the 64-bit maximum, malformed hex and null views.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "Common/Math.h"
#include "Common/StringView.h"
#include "Common/StringTools.h"
#include "crypto/CryptoTypes.h"

// For an even count the result is the mean of the two middle values, rounded down: {4, 1, 3, 2}
// has 2 and 3 in the middle and gives 2.
TEST(MedianValue, table) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const struct {
    std::vector<uint64_t> values;
    uint64_t median;
    std::vector<uint64_t> sorted;
  } cases[] = {
      {{}, 0, {}},
      {{7}, 7, {7}},
      {{3, 1, 2}, 2, {1, 2, 3}},
      {{4, 1, 3, 2}, 2, {1, 2, 3, 4}},
      {{max, max - 2}, max - 1, {max - 2, max}},  // the sum would overflow
      {{max, max}, max, {max, max}},
      {{max, 0}, max / 2, {0, max}},
  };
  for (const auto& c : cases) {
    // medianValue sorts its argument in place, so it gets a copy, which is then compared with the
    // sorted column.
    std::vector<uint64_t> values = c.values;
    EXPECT_EQ(c.median, Common::medianValue(values));
    EXPECT_EQ(c.sorted, values);
  }
}

TEST(StringTools, hex) {
  EXPECT_EQ("00ff10ab", Common::toHex(std::vector<uint8_t>{0x00, 0xff, 0x10, 0xab}));
  EXPECT_EQ("", Common::toHex(std::vector<uint8_t>{}));
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0xff, 0x10, 0xab}), Common::fromHex("00FF10ab"));
  for (const char* bad : {"0", "zz", "0g", "abc"}) {
    EXPECT_THROW(Common::fromHex(bad), std::runtime_error) << bad;
    std::vector<uint8_t> out;
    EXPECT_FALSE(Common::fromHex(bad, out)) << bad;
  }
  Crypto::Hash h{};
  h.data[0] = 0x12;
  std::string text = Common::podToHex(h);
  EXPECT_EQ(64u, text.size());
  Crypto::Hash back;
  EXPECT_TRUE(Common::podFromHex(text, back));
  EXPECT_EQ(h, back);
  // Dropping two digits leaves 31 bytes of valid hex, which is refused because the size must match
  // exactly.
  EXPECT_FALSE(Common::podFromHex(text.substr(2), back));
  EXPECT_EQ((std::vector<uint8_t>{'h', 'i'}), Common::asBinaryArray("hi"));
  EXPECT_EQ("hi", Common::asString(Common::asBinaryArray("hi")));
}

// Ordering is by bytes, then length; an empty view (null pointer) sorts first and is
// compared without touching memory.
TEST(StringView, ordering) {
  const Common::StringView none;
  const Common::StringView empty("");
  const Common::StringView a("a");
  const Common::StringView ab("ab");
  const Common::StringView b("b");
  struct Case {
    Common::StringView left, right;
    bool less;
  };
  const Case cases[] = {
      {none, a, true},   {a, none, false}, {none, empty, false}, {empty, none, false},
      {none, none, false}, {a, ab, true},  {ab, a, false},       {ab, b, true},
      {b, ab, false},    {a, a, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.less, c.left < c.right) << c.left.toString() << " < " << c.right.toString();
  }
  // Neither is less than the other in the table, so equality has to agree with the ordering.
  EXPECT_TRUE(none == empty);
}
