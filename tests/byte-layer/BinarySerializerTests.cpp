/*
 * Checks the binary format byte by byte, in both directions. Values go through the writer into a
 * vector that is compared with literal hex, and a Reader then decodes such bytes back. Further
 * tests feed in oversized, truncated or forged lengths and check the error text, what is left in
 * the target and how much memory was requested. The last tests cover the free helper functions and
 * the virtual dispatch of blobs.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "AllocationTracker.h"
#include "Common/MemoryInputStream.h"
#include "Common/StreamTools.h"
#include "Common/VectorOutputStream.h"
#include "Serialization/BinaryInputStreamSerializer.h"
#include "Serialization/BinaryOutputStreamSerializer.h"
#include "Serialization/BinarySerializationTools.h"
#include "Serialization/SerializationOverloads.h"
#include "TestSupport.h"
#include "crypto/CryptoTypes.h"

using namespace Quorvel;
using ByteLayerTests::bytes;
using ByteLayerTests::expectRuntimeError;

namespace {

// Writes through the binary writer and returns the bytes.
template <typename F>
std::vector<uint8_t> written(F&& f) {
  std::vector<uint8_t> out;
  Common::VectorOutputStream stream(out);
  BinaryOutputStreamSerializer s(stream);
  f(s);
  return out;
}

// Members are built in declaration order, and stream points into the copied data, so data has to
// stay first. The copy lets a test pass a temporary vector. The constructor parameter hides the
// member of the same name, hence this->data.
struct Reader {
  explicit Reader(const std::vector<uint8_t>& data)
      : data(data), stream(this->data.data(), this->data.size()), s(stream) {}
  std::vector<uint8_t> data;
  Common::MemoryInputStream stream;
  BinaryInputStreamSerializer s;
};

// A record with the unnamed serialize form, to check the member template's dispatch.
struct Pair {
  uint32_t a = 0;
  std::string b;
};
void serialize(Pair& p, ISerializer& s) {
  s(p.a, "a");
  s(p.b, "b");
}

}  // namespace

// Object and array markers produce no bytes. On the reading side beginObject therefore succeeds
// even though the input is empty.
TEST(BinarySerializer, modeAndNoFraming) {
  auto out = written([](ISerializer& s) {
    EXPECT_EQ(ISerializer::Writing, s.type());
    EXPECT_TRUE(s.beginObject("x"));
    s.endObject();
    s.endArray();
  });
  EXPECT_TRUE(out.empty());
  Reader r({});
  EXPECT_EQ(ISerializer::Reading, r.s.type());
  EXPECT_TRUE(r.s.beginObject("x"));
}

TEST(BinarySerializer, signedIntegersAreNotZigZagCoded) {
  int16_t i16 = -1;
  int32_t i32 = -1;
  int64_t i64 = -1;
  uint8_t u8 = 200;
  uint16_t u16 = 0x1234;
  // The value is widened as its unsigned bit pattern and cut into 7-bit groups, lowest first. For
  // int16_t, -1 is 0xffff, giving the groups 7f, 7f and 03, with the top bit set on the groups
  // that have a successor: ff ff 03. Zigzag coding would give the single byte 01.
  EXPECT_EQ(bytes("ff ff 03"), written([&](ISerializer& s) { s(i16, ""); }));
  EXPECT_EQ(bytes("ff ff ff ff 0f"), written([&](ISerializer& s) { s(i32, ""); }));
  EXPECT_EQ(bytes("ff ff ff ff ff ff ff ff ff 01"), written([&](ISerializer& s) { s(i64, ""); }));
  EXPECT_EQ(bytes("c8 01"), written([&](ISerializer& s) { s(u8, ""); }));
  // 0x1234 is 4660. Its low seven bits are 0x34, written as b4, and 4660 >> 7 is 0x24.
  EXPECT_EQ(bytes("b4 24"), written([&](ISerializer& s) { s(u16, ""); }));

  Reader r16(bytes("ff ff 03"));
  int16_t back16 = 0;
  r16.s(back16, "");
  EXPECT_EQ(-1, back16);
  Reader r32(bytes("ff ff ff ff 0f"));
  int32_t back32 = 0;
  r32.s(back32, "");
  EXPECT_EQ(-1, back32);
  Reader r64(bytes("ff ff ff ff ff ff ff ff ff 01"));
  int64_t back64 = 0;
  r64.s(back64, "");
  EXPECT_EQ(-1, back64);

  // The width is known only to the reader.
  Reader narrow(bytes("ff ff ff ff 0f"));
  // The same five bytes that decode to -1 for int32_t hold 32 one bits, which do not fit in eight.
  uint8_t small = 0;
  expectRuntimeError([&] { narrow.s(small, ""); }, "readVarint, value overflow");
}

TEST(BinarySerializer, boolIsOneRawByte) {
  bool t = true, f = false;
  EXPECT_EQ(bytes("01 00"), written([&](ISerializer& s) {
              s(t, "");
              s(f, "");
            }));
  // A nonzero byte reads as true. 0x80 and 0xff would be unfinished varints, so accepting them
  // alone shows that bool does not use that coding.
  for (uint8_t byte : {0x01, 0x02, 0x80, 0xff}) {
    Reader r({byte});
    bool value = false;
    r.s(value, "");
    EXPECT_TRUE(value) << int(byte);
  }
  Reader zero({0});
  bool value = true;
  zero.s(value, "");
  EXPECT_FALSE(value);
}

TEST(BinarySerializer, doubleIsRefusedBothWays) {
  double d = 1.5;
  expectRuntimeError([&] { written([&](ISerializer& s) { s(d, ""); }); },
                     "double serialization is not supported in BinaryOutputStreamSerializer");
  Reader r(bytes("00 00 00 00 00 00 00 00"));
  expectRuntimeError([&] { r.s(d, ""); },
                     "double serialization is not supported in BinaryInputStreamSerializer");
}

TEST(BinarySerializer, strings) {
  std::string empty, text = "abc";
  EXPECT_EQ(bytes("00"), written([&](ISerializer& s) { s(empty, ""); }));
  EXPECT_EQ(bytes("03 61 62 63"), written([&](ISerializer& s) { s(text, ""); }));
  EXPECT_EQ(bytes("03 61 62 63"), written([&](ISerializer& s) { s.binary(text, ""); }));

  Reader clears(bytes("00"));
  // The target starts non-empty so that a zero length has to clear it, not merely leave it alone.
  std::string target = "old";
  clears.s(target, "");
  EXPECT_EQ("", target);

  Reader reads(bytes("03 61 62 63"));
  reads.s.binary(target, "");
  EXPECT_EQ("abc", target);

  // Truncated: the target keeps what it had.
  Reader truncated(bytes("05 61 62"));
  expectRuntimeError([&] { truncated.s(target, ""); }, "Failed to read from IInputStream");
  EXPECT_EQ("abc", target);
}

TEST(BinarySerializer, sizeCapBoundary) {
  // 104857600 = 0x6400000 -> varint 80 80 80 32; one more -> 81 80 80 32.
  const std::vector<uint8_t> atCap = bytes("80 80 80 32");
  const std::vector<uint8_t> overCap = bytes("81 80 80 32");
  {
    Reader r(atCap);
    size_t count = 0;
    // beginArray reads just the count, so it succeeds here although no elements follow.
    EXPECT_TRUE(r.s.beginArray(count, ""));
    EXPECT_EQ(104857600u, count);
  }
  {
    Reader r(overCap);
    size_t count = 0;
    expectRuntimeError([&] { r.s.beginArray(count, ""); }, "array size is too big");
    EXPECT_EQ(104857601u, count);  // stored before the limit test
    // The four count bytes are consumed before the refusal, so the stream cannot be reread from
    // the count after this error.
    EXPECT_TRUE(r.stream.endOfStream());
  }
  {
    // At the cap the string is accepted and fails only for the missing bytes.
    Reader r(atCap);
    std::string s;
    expectRuntimeError([&] { r.s(s, ""); }, "Failed to read from IInputStream");
  }
  {
    Reader r(overCap);
    std::string s = "keep";
    expectRuntimeError([&] { r.s(s, ""); }, "string size is too big");
    EXPECT_EQ("keep", s);
  }
}

TEST(BinarySerializer, forgedCountsFailWithoutAllocating) {
  // 30-byte inputs that declare a 100 MiB string, or 100 million elements: the readers
  // fail on the missing data, and no single allocation comes near the declared size.
  const size_t bound = 1 << 20;
  std::vector<uint8_t> input = bytes("80 80 80 32");  // 104857600, the cap itself
  input.resize(30, 0x41);
  {
    Reader r(input);
    std::string s;
    // Created after the input and the Reader, so that their allocations are not counted and the
    // figure belongs to the read itself.
    ByteLayerTests::AllocationTracker tracker;
    expectRuntimeError([&] { r.s(s, ""); }, "Failed to read from IInputStream");
    EXPECT_LT(tracker.largest(), bound);
  }
  {
    std::vector<uint8_t> forged = bytes("80 c2 d7 2f");  // 100,000,000
    // Each 0x01 is a complete one-byte varint, so the 30 - 4 = 26 filler bytes decode as 26
    // elements before the data runs out.
    forged.resize(30, 0x01);
    Reader r(forged);
    std::vector<uint64_t> v;
    ByteLayerTests::AllocationTracker tracker;
    expectRuntimeError([&] { r.s(v, ""); }, "Failed to read from IInputStream");
    EXPECT_LT(tracker.largest(), bound);
    EXPECT_EQ(26u, v.size());  // grew with the elements present, then stopped
  }
  {
    // Nested: an array of 100 million strings, the first declaring 100 MiB.
    std::vector<uint8_t> forged = bytes("80 c2 d7 2f 80 80 80 32");
    // Four bytes of count and four of string length leave 22 bytes, so the very first string
    // fails.
    forged.resize(30, 0x01);
    Reader r(forged);
    std::vector<std::string> v;
    ByteLayerTests::AllocationTracker tracker;
    expectRuntimeError([&] { r.s(v, ""); }, "Failed to read from IInputStream");
    EXPECT_LT(tracker.largest(), bound);
  }
}

// Sends vectors, a map, a record and nested vectors through the same call operator, then reads
// them back in the same order. The format stores no names, so the order of the calls is what
// matches a value to its bytes.
TEST(BinarySerializer, memberTemplateDispatchesToFreeSerialize) {
  std::vector<uint32_t> numbers{1, 300};
  // Listed out of order on purpose: the map iterates by key, so the entry for 1 is written before
  // the entry for 2.
  std::map<uint32_t, std::string> names{{2, "b"}, {1, "a"}};
  std::vector<Pair> pairs{{7, "x"}};
  std::vector<std::vector<uint8_t>> nested{{1}, {}};
  auto out = written([&](ISerializer& s) {
    s(numbers, "numbers");
    s(names, "names");
    s(pairs, "pairs");
    s(nested, "nested");
  });
  // A container is its count followed by its elements. {1, 300} becomes 02, 01, ac 02, since 300
  // is 2 * 128 + 44. The record {7, "x"} has no framing of its own: count 01, then 07, then the
  // string as 01 78.
  EXPECT_EQ(bytes("02 01 ac 02"
                  "02 01 01 61 02 01 62"
                  "01 07 01 78"
                  "02 01 01 00"),
            out);

  Reader r(out);
  // Starts with an element so that a reader that appended instead of replacing would fail the
  // comparison.
  std::vector<uint32_t> numbers2{9};
  std::map<uint32_t, std::string> names2;
  std::vector<Pair> pairs2;
  std::vector<std::vector<uint8_t>> nested2;
  r.s(numbers2, "numbers");
  r.s(names2, "names");
  r.s(pairs2, "pairs");
  r.s(nested2, "nested");
  EXPECT_EQ(numbers, numbers2);
  EXPECT_EQ(names, names2);
  ASSERT_EQ(1u, pairs2.size());
  EXPECT_EQ(7u, pairs2[0].a);
  EXPECT_EQ("x", pairs2[0].b);
  EXPECT_EQ(nested, nested2);
  EXPECT_TRUE(r.stream.endOfStream());
}

TEST(BinarySerializer, checkedReadAndWrite) {
  std::vector<uint8_t> out;
  Common::VectorOutputStream stream(out);
  BinaryOutputStreamSerializer s(stream);
  s.checkedWrite("\x01\x02", 2);
  EXPECT_EQ(bytes("01 02"), out);
  Reader r(out);
  char buffer[3];
  r.s.checkedRead(buffer, 2);
  // The buffer still has room for this byte. The read fails because the two bytes of input are
  // used up.
  expectRuntimeError([&] { r.s.checkedRead(buffer, 1); }, "Failed to read from IInputStream");
}

TEST(SerializationOverloads, serializeAsBinaryRoundTrips) {
  for (size_t n : {0u, 1u, 3u, 100u}) {
    std::vector<Crypto::Hash> hashes(n);
    for (size_t i = 0; i < n; ++i) hashes[i].data[0] = static_cast<uint8_t>(i + 1);
    auto out = written([&](ISerializer& s) { serializeAsBinary(hashes, "h", s); });
    // The length prefix counts bytes, not hashes. Three hashes are 96 bytes and need a one-byte
    // prefix, while 100 hashes are 3200 bytes and need two.
    EXPECT_EQ((n * 32 < 128 ? 1 : 2) + n * 32, out.size());  // one length, no element count
    Reader r(out);
    // Seven elements to begin with, so the read must both shrink and grow the vector to reach the
    // sizes tested.
    std::vector<Crypto::Hash> back(7);
    serializeAsBinary(back, "h", r.s);
    EXPECT_EQ(hashes, back);
  }
  // A partial element at the end is dropped, never written past the vector.
  std::vector<uint8_t> partial{33};
  // The prefix declares 33 bytes and 33 follow: one whole 32-byte hash and one byte left over.
  partial.resize(34, 0xaa);
  Reader r(partial);
  std::vector<Crypto::Hash> back;
  serializeAsBinary(back, "h", r.s);
  EXPECT_EQ(1u, back.size());
}

TEST(SerializationOverloads, blockHeightAndOutputIndexMarkers) {
  using Fn = void (*)(ISerializer&, uint32_t&, Common::StringView);
  // Both functions have the same signature and must treat the all-ones marker alike, so they share
  // one table.
  for (Fn fn : {&serializeBlockHeight, &serializeGlobalOutputIndex}) {
    uint32_t value = 0xffffffffu;
    EXPECT_EQ(bytes("ff ff ff ff 0f"), written([&](ISerializer& s) { fn(s, value, "h"); }));

    struct Case {
      const char* input;
      uint32_t expected;
      bool fails;
    };
    const Case cases[] = {
        {"ff ff ff ff ff ff ff ff ff 01", 0xffffffffu, false},  // 64-bit marker -> 32-bit marker
        {"ff ff ff ff 0f", 0xffffffffu, false},
        {"05", 5, false},
        {"80 80 80 80 10", 0, true},  // 2^32
    };
    for (const Case& c : cases) {
      Reader r(bytes(c.input));
      // A value found nowhere in the table, so the failing case can show that the target was not
      // touched. 2^32 is the smallest number that no longer fits in 32 bits.
      uint32_t target = 77;
      if (c.fails) {
        expectRuntimeError([&] { fn(r.s, target, "h"); }, "Deserialization error: wrong value");
        EXPECT_EQ(77u, target);
      } else {
        fn(r.s, target, "h");
        EXPECT_EQ(c.expected, target) << c.input;
      }
    }
  }
}

TEST(BinarySerializationTools, fromBinaryArrayRefusesTrailingBytes) {
  std::vector<uint32_t> v{1, 2};
  std::vector<uint8_t> encoded = toBinaryArray(v);
  std::vector<uint32_t> back;
  EXPECT_TRUE(fromBinaryArray(back, encoded));
  EXPECT_EQ(v, back);
  encoded.push_back(0);
  EXPECT_FALSE(fromBinaryArray(back, encoded));
  // The encoding was 02 01 02 plus the extra zero. Cutting it to 02 01 leaves a count of two with
  // one element.
  encoded.resize(2);
  EXPECT_FALSE(fromBinaryArray(back, encoded));
}

namespace {

// Changes the std::string operation only; blobs must follow it through the virtual table.
class UpperCaseWriter : public BinaryOutputStreamSerializer {
public:
  using BinaryOutputStreamSerializer::BinaryOutputStreamSerializer;
  using BinaryOutputStreamSerializer::operator();
  // Overriding one overload hides the inherited ones, so the using declaration above brings them
  // back. The text is changed in a copy, which leaves the caller's string as it was.
  bool operator()(std::string& value, Common::StringView name) override {
    std::string upper = value;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return BinaryOutputStreamSerializer::operator()(upper, name);
  }
};

}  // namespace

TEST(BinarySerializer, blobGoesThroughTheStringOperation) {
  std::vector<uint8_t> out;
  Common::VectorOutputStream stream(out);
  UpperCaseWriter writer(stream);
  std::string text = "ab";
  // Calling through the interface makes the test depend on virtual dispatch: binary() has to reach
  // the override for "ab" to come out as 41 42.
  ISerializer& s = writer;
  s.binary(text, "");
  EXPECT_EQ(bytes("02 41 42"), out);
}
