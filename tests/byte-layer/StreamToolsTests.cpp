/*
 * Checks the free functions that read and write varints, fixed-width integers, strings and byte
 * vectors, and the adapters that carry bytes to and from memory, strings and std streams. Expected
 * bytes are written as hex text and turned into vectors, then compared with what a stream received
 * or fed to a stream that is read back. Three small stub streams stand in for awkward endpoints:
 * one gives a byte at a time, one takes part of a write, one takes nothing. Failure cases compare
 * the exact exception text, so rewording a message in the stream functions breaks these tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "AllocationTracker.h"
#include "Common/MemoryInputStream.h"
#include "Common/StdInputStream.h"
#include "Common/StdOutputStream.h"
#include "Common/StreamTools.h"
#include "Common/StringInputStream.h"
#include "Common/StringOutputStream.h"
#include "Common/VectorOutputStream.h"
#include "TestSupport.h"

using namespace Common;
using ByteLayerTests::AllocationTracker;
using ByteLayerTests::bytes;
using ByteLayerTests::expectRuntimeError;

namespace {

// Encodes through a real VectorOutputStream, so the result is exactly the bytes writeVarint sent,
// with nothing before or after them.
std::vector<uint8_t> varintOf(uint64_t value) {
  std::vector<uint8_t> out;
  VectorOutputStream stream(out);
  writeVarint(stream, value);
  return out;
}

// A stream that hands out at most one byte per call, to exercise the exact-length loop.
class TrickleInputStream : public IInputStream {
public:
  explicit TrickleInputStream(std::vector<uint8_t> data) : data(std::move(data)) {}
  // Counts the call before deciding what to return, so calls that deliver nothing are counted too.
  // A return of 0 means either that nothing was asked for or that the data is used up.
  size_t readSome(void* out, size_t size) override {
    ++calls;
    if (size == 0 || position == data.size()) return 0;
    *static_cast<uint8_t*>(out) = data[position++];
    return 1;
  }
  std::vector<uint8_t> data;
  size_t position = 0;
  size_t calls = 0;
};

// Accepts at most 3 bytes a call and discards them, which makes the caller loop over the rest;
// only the number of calls is kept.
class CountingOutputStream : public IOutputStream {
public:
  size_t writeSome(const void*, size_t size) override {
    ++calls;
    return size > 3 ? 3 : size;
  }
  size_t calls = 0;
};

// Reports 0 bytes taken on each call, the sign of a stream that can make no progress. A write loop
// has to turn this into an error or it would spin forever.
class FailingOutputStream : public IOutputStream {
public:
  size_t writeSome(const void*, size_t) override { return 0; }
};

}  // namespace

// Each byte carries 7 bits, lowest group first, with the top bit set on all but the last byte. 300
// is 2 * 128 + 44, so it becomes 0x2c with the top bit set, 0xac, and then 0x02. The 64-bit
// maximum fills nine groups (63 bits) and leaves a single bit for the tenth byte.
TEST(StreamTools, writeVarintVectors) {
  struct Case {
    uint64_t value;
    std::vector<uint8_t> encoded;
  };
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {std::numeric_limits<uint64_t>::max(), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.encoded, varintOf(c.value)) << c.value;
  }
  std::vector<uint8_t> out;
  VectorOutputStream stream(out);
  // Four full groups hold 28 bits, so the last byte carries the remaining 4 bits, 0x0f.
  writeVarint(stream, std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(bytes("ff ff ff ff 0f"), out);
}

TEST(StreamTools, readVarintTable) {
  // width, input, expected value or expected error text
  struct Case {
    int width;
    const char* input;
    uint64_t value;
    const char* error;
  };
  const char* overflow = "readVarint, value overflow";
  const char* representation = "readVarint, invalid value representation";
  const char* ended = "Failed to read from IInputStream";
  // The overflow rows sit just past what the last byte may hold at that width. With 8 bits the
  // second byte has room for one bit, so 80 01 is 128 but 80 02 would be 256. With 16 bits the
  // third byte may be at most 3, with 32 the fifth at most 0x0f, and with 64 the tenth at most 1.
  // Rows ending in a zero byte are longer spellings of a shorter number and are refused as such.
  const Case cases[] = {
      {8, "00", 0, nullptr},
      {8, "80 01", 128, nullptr},
      {8, "ff 01", 255, nullptr},
      {8, "80 02", 0, overflow},
      {8, "80 00", 0, representation},
      {8, "80", 0, ended},
      {8, "", 0, ended},
      {16, "ff ff 03", 65535, nullptr},
      {16, "ff ff 04", 0, overflow},
      {16, "80 80 00", 0, representation},
      {32, "ff ff ff ff 0f", 0xffffffffu, nullptr},
      {32, "ff ff ff ff 10", 0, overflow},
      {32, "ff ff ff ff ff 01", 0, overflow},
      {64, "ff ff ff ff ff ff ff ff ff 01", std::numeric_limits<uint64_t>::max(), nullptr},
      {64, "ff ff ff ff ff ff ff ff ff 02", 0, overflow},
      {64, "ff ff ff ff ff ff ff ff ff 81 01", 0, overflow},
      {64, "ac 02", 300, nullptr},
      {64, "ac 82 00", 0, representation},
      // A zero continuation byte in the middle is fine; only a zero last byte is not.
      {64, "80 80 01", 16384, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> input = bytes(c.input);
    MemoryInputStream stream(input.data(), input.size());
    // A marker that differs from the value of each successful row, so a run that assigns nothing
    // cannot pass.
    uint64_t got = 0xdead;
    // The width picks the type of the local variable, and that type picks the readVarint under
    // test. The local starts at 0x5a so that a result of 0 must really have been written.
    auto run = [&] {
      switch (c.width) {
        case 8: {
          uint8_t v = 0x5a;
          readVarint(stream, v);
          got = v;
          break;
        }
        case 16: {
          uint16_t v = 0x5a;
          readVarint(stream, v);
          got = v;
          break;
        }
        case 32: {
          uint32_t v = 0x5a;
          readVarint(stream, v);
          got = v;
          break;
        }
        default: {
          uint64_t v = 0x5a;
          readVarint(stream, v);
          got = v;
          break;
        }
      }
    };
    SCOPED_TRACE(std::string("width ") + std::to_string(c.width) + " input " + c.input);
    if (c.error) {
      expectRuntimeError(run, c.error);
    } else {
      run();
      EXPECT_EQ(c.value, got);
      // The decoder must stop exactly at the last byte of the number, neither leaving one nor
      // asking for more.
      EXPECT_TRUE(stream.endOfStream());
    }
  }
}

// 80 02 fails only at its second byte, after 7 bits have been decoded; the partial result must not
// reach the caller's variable.
TEST(StreamTools, readVarintLeavesTargetOnFailure) {
  std::vector<uint8_t> input = bytes("80 02");
  MemoryInputStream stream(input.data(), input.size());
  uint8_t value = 42;
  EXPECT_THROW(readVarint(stream, value), std::runtime_error);
  EXPECT_EQ(42, value);
}

TEST(StreamTools, varintRoundTripsEveryWidthBoundary) {
  for (int bits = 0; bits <= 64; ++bits) {
    for (int delta = -1; delta <= 1; ++delta) {
      // Shifting a 64-bit value by 64 is undefined, so 2^64 is written as 0, its value modulo
      // 2^64. Adding -1 then wraps to the 64-bit maximum, and bits = 0 with delta = -1 gives 0, so
      // both ends of the range are covered.
      uint64_t value = (bits == 64 ? 0 : (uint64_t(1) << bits)) + delta;
      std::vector<uint8_t> encoded = varintOf(value);
      MemoryInputStream stream(encoded.data(), encoded.size());
      uint64_t back;
      readVarint(stream, back);
      EXPECT_EQ(value, back);
      EXPECT_TRUE(stream.endOfStream());
    }
  }
}

TEST(StreamTools, exactLengthReadAcrossShortReads) {
  TrickleInputStream stream(bytes("01 02 03 04 05 06 07 08"));
  uint64_t value;
  read(stream, value);
  EXPECT_EQ(0x0807060504030201u, value);
  // Eight bytes at one per call need eight calls; a ninth would mean the loop asked again after it
  // had enough.
  EXPECT_EQ(8u, stream.calls);
}

TEST(StreamTools, fixedWidthIntegersAreLittleEndian) {
  std::vector<uint8_t> out;
  VectorOutputStream stream(out);
  write(stream, int8_t(-2));
  write(stream, int16_t(-2));
  write(stream, uint32_t(0x01020304));
  write(stream, int64_t(-1));
  // The order is one byte for -2, two for -2, four for 0x01020304 with the low byte first, and
  // eight for -1: 15 bytes with no padding or type marks. Reading back therefore depends on using
  // the same types in the same order.
  EXPECT_EQ(bytes("fe fe ff 04 03 02 01 ff ff ff ff ff ff ff ff"), out);

  MemoryInputStream in(out.data(), out.size());
  int8_t a;
  int16_t b;
  uint32_t c;
  int64_t d;
  read(in, a);
  read(in, b);
  read(in, c);
  read(in, d);
  EXPECT_EQ(-2, a);
  EXPECT_EQ(-2, b);
  EXPECT_EQ(0x01020304u, c);
  EXPECT_EQ(-1, d);
  EXPECT_TRUE(in.endOfStream());
}

TEST(StreamTools, shortMemoryStreamFailsAfterConsumingAll) {
  std::vector<uint8_t> input = bytes("01 02 03");
  MemoryInputStream stream(input.data(), input.size());
  uint8_t buffer[4];
  expectRuntimeError([&] { read(stream, buffer, 4); }, "Failed to read from IInputStream");
  EXPECT_TRUE(stream.endOfStream());
  // The three bytes that were present stay consumed after the failure, so a caller cannot retry
  // from the old position.
  EXPECT_EQ(3u, stream.getPosition());
}

TEST(StreamTools, readIntoVectorAndString) {
  std::vector<uint8_t> input = bytes("61 62 63");
  {
    MemoryInputStream stream(input.data(), input.size());
    // Starts with an unrelated element to show that the read replaces the content and does not
    // append to it.
    std::vector<uint8_t> v{9};
    read(stream, v, 3);
    EXPECT_EQ(input, v);
  }
  {
    // The vector form has already resized when the read fails.
    MemoryInputStream stream(input.data(), input.size());
    std::vector<uint8_t> v;
    EXPECT_THROW(read(stream, v, 5), std::runtime_error);
    EXPECT_EQ(5u, v.size());
  }
  {
    // The string form keeps the old content on failure.
    MemoryInputStream stream(input.data(), input.size());
    std::string s = "old";
    EXPECT_THROW(read(stream, s, 5), std::runtime_error);
    EXPECT_EQ("old", s);
  }
  {
    MemoryInputStream stream(input.data(), input.size());
    std::string s = "old";
    // A length of 0 still clears the old text, but takes nothing from the stream: the next read
    // finds all three bytes.
    read(stream, s, 0);
    EXPECT_EQ("", s);
    read(stream, s, 3);
    EXPECT_EQ("abc", s);
  }
}

TEST(StreamTools, hugeDeclaredStringLengthDoesNotAllocateIt) {
  // 3 bytes present, 100 MiB declared: fails on the missing bytes, having grown only by
  // one bounded piece.
  std::vector<uint8_t> input = bytes("61 62 63");
  MemoryInputStream stream(input.data(), input.size());
  std::string s;
  AllocationTracker tracker;
  expectRuntimeError([&] { read(stream, s, 100u << 20); }, "Failed to read from IInputStream");
  EXPECT_TRUE(s.empty());
  // The limit is 1 MiB for the largest single allocation, a hundredth of the declared length, so
  // reserving the full length up front would fail here.
  EXPECT_LT(tracker.largest(), 1u << 20);
}

TEST(StreamTools, writeFailuresAndZeroCounts) {
  FailingOutputStream failing;
  expectRuntimeError([&] { write(failing, "x", 1); }, "Failed to write to IOutputStream");
  expectRuntimeError([&] { writeVarint(failing, uint64_t(300)); }, "Failed to write to IOutputStream");
  write(failing, "x", 0);  // a count of 0 never calls the stream

  CountingOutputStream counting;
  write(counting, "abcdefgh", 8);
  // Eight bytes at no more than 3 per call go out as 3, 3 and 2.
  EXPECT_EQ(3u, counting.calls);
  write(counting, "", 0);
  EXPECT_EQ(3u, counting.calls);

  // This stream has no data, so touching it for a zero-length read would yield 0 bytes, the same
  // answer as a premature end.
  TrickleInputStream trickle({});
  uint8_t none[1];
  read(trickle, none, 0);
  EXPECT_EQ(0u, trickle.calls);
}

// The containers' bytes go out bare, so a reader has to learn the length some other way.
TEST(StreamTools, writeContainersWithoutLength) {
  std::string out;
  StringOutputStream stream(out);
  write(stream, std::string("ab"));
  write(stream, std::vector<uint8_t>{'c'});
  EXPECT_EQ("abc", out);
}

TEST(StreamAdapters, memoryInputStream) {
  const char data[] = "hello";
  MemoryInputStream stream(data, 5);
  char buffer[8];
  EXPECT_FALSE(stream.endOfStream());
  EXPECT_EQ(3u, stream.readSome(buffer, 3));
  EXPECT_EQ(3u, stream.getPosition());
  // Asking for more than is left gives a short count, not an error, and the two bytes land at the
  // start of the buffer over the earlier ones.
  EXPECT_EQ(2u, stream.readSome(buffer, 8));
  EXPECT_EQ(0, std::string(buffer, 2).compare("lo"));
  EXPECT_TRUE(stream.endOfStream());
  EXPECT_EQ(0u, stream.readSome(buffer, 8));
  EXPECT_EQ(5u, stream.getPosition());
}

TEST(StreamAdapters, stringInputStream) {
  std::string data = "hello";
  StringInputStream stream(data);
  char buffer[8];
  EXPECT_EQ(4u, stream.readSome(buffer, 4));
  EXPECT_EQ(1u, stream.readSome(buffer, 4));
  EXPECT_EQ('o', buffer[0]);
  EXPECT_EQ(0u, stream.readSome(buffer, 4));
}

TEST(StreamAdapters, stdInputStreamReportsShortCountAtEnd) {
  std::istringstream in("abc");
  StdInputStream stream(in);
  char buffer[8];
  EXPECT_EQ(2u, stream.readSome(buffer, 2));
  // Hitting the end sets both eofbit and failbit on the std stream, yet the one character that did
  // arrive must still be reported.
  EXPECT_EQ(1u, stream.readSome(buffer, 5));
  EXPECT_EQ(0u, stream.readSome(buffer, 5));
}

TEST(StreamAdapters, stdOutputStreamLooksOnlyAtBadBit) {
  std::ostringstream out;
  StdOutputStream stream(out);
  EXPECT_EQ(3u, stream.writeSome("abc", 3));
  out.setstate(std::ios::failbit);
  EXPECT_EQ(2u, stream.writeSome("de", 2));  // fail bit alone is not a failure
  // Drops the fail bit first, so the next check sees the bad bit alone.
  out.clear();
  out.setstate(std::ios::badbit);
  EXPECT_EQ(0u, stream.writeSome("de", 2));
  // A std stream that is not good writes nothing, so "de" never arrives, even in the case where 2
  // was returned.
  EXPECT_EQ("abc", out.str());
}

TEST(StreamAdapters, stringAndVectorOutputStreams) {
  std::string s = "x";
  StringOutputStream strings(s);
  EXPECT_EQ(2u, strings.writeSome("yz", 2));
  EXPECT_EQ("xyz", s);

  std::vector<uint8_t> v{1};
  VectorOutputStream vectors(v);
  EXPECT_EQ(0u, vectors.writeSome("ab", 0));
  EXPECT_EQ(std::vector<uint8_t>{1}, v);
  EXPECT_EQ(2u, vectors.writeSome("ab", 2));
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((std::vector<uint8_t>{1, 'a', 'b'}), v);
}
