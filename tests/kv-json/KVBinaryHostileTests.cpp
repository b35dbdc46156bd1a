// Hostile key-value storages: deep nesting, huge declared counts, truncation. Each must
// end in a clean std::runtime_error, without memory sized from what the input claims.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "AllocationProbe.h"
#include "Common/StringOutputStream.h"
#include "KvBytes.h"
#include "TestRecord.h"
#include "serialization/KVBinaryFormat.h"
#include "serialization/KVBinaryOutputStreamSerializer.h"

using KvJsonTests::KvBytes;
using KvJsonTests::readError;

namespace {

const char* const TOO_DEEP = "Binary storage nesting is too deep";
const char* const READ_FAILED = "Failed to read from IInputStream";

// `depth` sections, each holding the next under an empty name.
std::string nestedSections(size_t depth) {
  KvBytes data;
  data.header();
  for (size_t i = 1; i < depth; ++i) data.packed(1).entry("", 12);
  data.packed(0);
  return data.data;
}

// Bytes of tree (at the peak, while arrays grow) per byte of input that the reader may
// use. Its worst case is one tree node per input byte.
const size_t PEAK_FACTOR = 64;

}  // namespace

TEST(KVBinaryHostile, deepNestingIsRefused) {
  EXPECT_EQ("(read)", readError(nestedSections(Quorvel::KVBinary::MAX_DEPTH)));
  EXPECT_EQ(TOO_DEEP, readError(nestedSections(Quorvel::KVBinary::MAX_DEPTH + 1)));
  EXPECT_EQ(TOO_DEEP, readError(nestedSections(10000)));

  // Arrays of arrays (tag 13), each holding one more.
  KvBytes arrays;
  arrays.header().packed(1).entry("a", 0x8D);
  for (int i = 0; i < 10000; ++i) arrays.packed(1);
  EXPECT_EQ(TOO_DEEP, readError(arrays.data));

  // Arrays of objects holding arrays of objects.
  KvBytes mixed;
  mixed.header().packed(1);
  for (int i = 0; i < 10000; ++i) mixed.entry("x", 0x8C).packed(1).packed(1);
  EXPECT_EQ(TOO_DEEP, readError(mixed.data));
}

TEST(KVBinaryHostile, hugeDeclaredCountsAreRefused) {
  const uint64_t huge = uint64_t(1) << 60;
  EXPECT_EQ("section size is too big", readError(KvBytes().header().packed(huge, 8).data));
  EXPECT_EQ("array size is too big",
            readError(KvBytes().header().packed(1).entry("a", 0x88).packed(huge, 8).data));
  EXPECT_EQ("array size is too big",
            readError(KvBytes().header().packed(1).entry("a", 0x0D).packed(huge, 8).data));
  EXPECT_EQ("string size is too big",
            readError(KvBytes().header().packed(1).entry("s", 10).packed(huge, 8).data));
  EXPECT_EQ("string size is too big",
            readError(KvBytes().header().packed(1).entry("s", 0x8A).packed(1).packed(huge, 8).data));

  // The cap itself: 104857600 is allowed (and then the data runs out), one more is not.
  const uint64_t cap = Quorvel::KVBinary::MAX_COUNT;
  EXPECT_EQ(READ_FAILED,
            readError(KvBytes().header().packed(1).entry("s", 10).packed(cap, 4).raw("abc").data));
  EXPECT_EQ("string size is too big",
            readError(KvBytes().header().packed(1).entry("s", 10).packed(cap + 1, 4).raw("abc").data));
  EXPECT_EQ(READ_FAILED, readError(KvBytes().header().packed(cap, 4).data));
  EXPECT_EQ("section size is too big", readError(KvBytes().header().packed(cap + 1, 4).data));
}

TEST(KVBinaryHostile, declaredCountsAllocateNothingAhead) {
  // Counts at the cap with almost no data behind them.
  const uint64_t cap = Quorvel::KVBinary::MAX_COUNT;
  const std::string inputs[] = {
      KvBytes().header().packed(1).entry("s", 10).packed(cap, 4).raw(std::string(30, 'a')).data,
      KvBytes().header().packed(1).entry("a", 0x88).packed(cap, 4).raw(std::string(30, 'a')).data,
      KvBytes().header().packed(1).entry("a", 0x8C).packed(cap, 4).bytes({0, 0, 0}).data,
      KvBytes().header().packed(1).entry("a", 0x8D).packed(cap, 4).bytes({0, 0, 0}).data,
      KvBytes().header().packed(cap, 4).entry("a", 8).bytes({1}).data,
  };
  for (const std::string& input : inputs) {
    KvJsonTests::resetAllocationStats();
    EXPECT_EQ(READ_FAILED, readError(input));
    KvJsonTests::AllocationStats stats = KvJsonTests::allocationStats();
    EXPECT_LT(stats.largest, 128u * 1024);
    EXPECT_LT(stats.peak, 256u * 1024);
  }
}

TEST(KVBinaryHostile, treeMemoryFollowsTheInput) {
  // The densest inputs there are: arrays of one-byte elements, of empty strings and of
  // empty objects, and a section of many short distinct names. The tree stays within a
  // constant factor of the input, also at its peak while arrays grow.
  const size_t count = size_t(1) << 20;
  KvBytes names;
  names.header().packed(65536, 4);
  for (int i = 0; i < 65536; ++i) names.entry(std::string{char(i >> 8), char(i)}, 11).bytes({1});
  const std::string inputs[] = {
      names.data,
      KvBytes().header().packed(1).entry("a", 0x88).packed(count, 4).raw(std::string(count, 7)).data,
      KvBytes().header().packed(1).entry("a", 0x8A).packed(count, 4).raw(std::string(count, 0)).data,
      KvBytes().header().packed(1).entry("a", 0x8C).packed(count, 4).raw(std::string(count, 0)).data,
  };
  for (const std::string& data : inputs) {
    KvJsonTests::resetAllocationStats();
    {
      Common::MemoryInputStream stream(data.data(), data.size());
      Quorvel::KVBinaryInputStreamSerializer reader(stream);
      size_t size = 0;
      if (&data != &inputs[0]) {
        ASSERT_TRUE(reader.beginArray(size, "a"));
        EXPECT_EQ(count, size);
      }
    }
    KvJsonTests::AllocationStats stats = KvJsonTests::allocationStats();
    EXPECT_LT(stats.peak, PEAK_FACTOR * data.size());
  }
}

TEST(KVBinaryHostile, truncatedInputFailsCleanly) {
  // Every proper prefix of the header, of the header without its section, and of a
  // full storage.
  const std::string header = KvBytes().header().data;
  for (size_t n = 0; n <= header.size(); ++n) {
    EXPECT_EQ(READ_FAILED, readError(header.substr(0, n))) << n;
  }

  Quorvel::KVBinaryOutputStreamSerializer writer;
  KvJsonTests::Record record = KvJsonTests::extremeRecord();
  serialize(record, writer);
  std::string full;
  Common::StringOutputStream out(full);
  writer.dump(out);
  ASSERT_EQ("(read)", readError(full));
  for (size_t n = 0; n < full.size(); ++n) {
    EXPECT_EQ(READ_FAILED, readError(full.substr(0, n))) << n;
  }
}

TEST(KVBinaryHostile, corruptedBytesNeverCrash) {
  // Every single-byte change of a full storage either reads or throws a runtime_error.
  Quorvel::KVBinaryOutputStreamSerializer writer;
  KvJsonTests::Record record = KvJsonTests::extremeRecord();
  serialize(record, writer);
  std::string full;
  Common::StringOutputStream out(full);
  writer.dump(out);
  for (size_t i = 0; i < full.size(); ++i) {
    for (int delta : {1, 0x80, 0xFF}) {
      std::string data = full;
      data[i] = static_cast<char>(data[i] + delta);
      readError(data);  // must return, whatever it says
    }
  }
}

TEST(KVBinaryHostile, aBoundedTreeTakesNoMoreThanItWasChargedAndStopsAtItsBound) {
  // The densest inputs again, and a record of every kind: read with a bound that fits, the
  // tree never takes more than its charge; with a bound below the charge, the read stops
  // before taking more than the bound.
  const size_t count = size_t(1) << 18;
  KvBytes names;
  names.header().packed(16384, 4);
  for (int i = 0; i < 16384; ++i)
    names.entry(std::string(20, 'n') + std::string{char(i >> 8), char(i)}, 10)
        .packed(20)
        .raw(std::string(20, 's'));
  KvBytes strings;
  strings.header().packed(1).entry("a", 0x8A).packed(4096, 4);
  for (int i = 0; i < 4096; ++i) strings.packed(100).raw(std::string(100, 'x'));
  Quorvel::KVBinaryOutputStreamSerializer writer;
  KvJsonTests::Record record = KvJsonTests::extremeRecord();
  serialize(record, writer);
  std::string full;
  Common::StringOutputStream out(full);
  writer.dump(out);
  const std::string inputs[] = {
      full,
      names.data,
      KvBytes().header().packed(1).entry("a", 0x88).packed(count, 4).raw(std::string(count, 7)).data,
      KvBytes().header().packed(1).entry("a", 0x8A).packed(count, 4).raw(std::string(count, 0)).data,
      KvBytes().header().packed(1).entry("a", 0x8C).packed(count, 4).raw(std::string(count, 0)).data,
      strings.data,
  };
  for (const std::string& data : inputs) {
    const size_t n = &data - inputs;
    uint64_t charged = 0;
    KvJsonTests::resetAllocationStats();
    {
      Common::MemoryInputStream stream(data.data(), data.size());
      Quorvel::KVBinaryInputStreamSerializer reader(stream, 1u << 30);
      charged = reader.treeBytes();
    }
    EXPECT_LE(KvJsonTests::allocationStats().peak, charged) << n;
    EXPECT_GT(charged, data.size() / 2) << n;

    const uint64_t bound = charged / 2;
    KvJsonTests::resetAllocationStats();
    try {
      Common::MemoryInputStream stream(data.data(), data.size());
      Quorvel::KVBinaryInputStreamSerializer reader(stream, bound);
      ADD_FAILURE() << n << ": read within half its charge";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ("Binary storage too costly: its parsed form would exceed " + std::to_string(bound) + " bytes",
                std::string(e.what()))
          << n;
    }
    EXPECT_LE(KvJsonTests::allocationStats().peak, bound) << n;
  }
}

TEST(KVBinaryHostile, anAbandonedReadStopsAtOnce) {
  const size_t count = size_t(1) << 20;
  const std::string data =
      KvBytes().header().packed(1).entry("a", 0x88).packed(count, 4).raw(std::string(count, 7)).data;
  std::atomic<bool> abandon{true};
  KvJsonTests::resetAllocationStats();
  try {
    Common::MemoryInputStream stream(data.data(), data.size());
    Quorvel::KVBinaryInputStreamSerializer reader(stream, UINT64_MAX, &abandon);
    ADD_FAILURE() << "an abandoned read went on to its end";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Binary storage parse abandoned", e.what());
  }
  EXPECT_LT(KvJsonTests::allocationStats().peak, 128u * 1024) << "the read went on after it was abandoned";
  abandon = false;
  Common::MemoryInputStream stream(data.data(), data.size());
  Quorvel::KVBinaryInputStreamSerializer reader(stream, UINT64_MAX, &abandon);
  size_t size = 0;
  EXPECT_TRUE(reader.beginArray(size, "a"));
  EXPECT_EQ(count, size);
}
