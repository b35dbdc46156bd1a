// The key-value binary storage: writer and reader agree byte for byte, and the reader
// follows the format's rules.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Chain/DepositIndex.h"
#include "Common/MemoryInputStream.h"
#include "Common/StringOutputStream.h"
#include "KeyValueSerialization/KVBinaryInputStreamSerializer.h"
#include "KvBytes.h"
#include "Serialization/SerializationOverloads.h"
#include "TestRecord.h"
#include "crypto/CryptoTypes.h"
#include "serialization/KVBinaryOutputStreamSerializer.h"

using KvJsonTests::KvBytes;
using KvJsonTests::readError;
using KvJsonTests::Record;
using Quorvel::KVBinaryInputStreamSerializer;
using Quorvel::KVBinaryOutputStreamSerializer;

namespace {

// Pins the key-value binary storage from both sides: bytes the writer must produce, and hand-built
// bytes the reader must accept or refuse. The writer collects members and puts out the storage
// when dump is called, which needs every object and array closed first. The reader takes in the
// whole storage in its constructor, so format errors show there, while missing members and type
// mismatches show when a name is asked for. Names are looked up freely, but array elements come in
// order. KvBytes builds the expected or hostile bytes piece by piece.
std::string dumpOf(KVBinaryOutputStreamSerializer& writer) {
  std::string out;
  Common::StringOutputStream stream(out);
  writer.dump(stream);
  return out;
}

// Works on its own copy, so const records can be packed. The dump comes after serialize has
// returned, when whatever it opened is closed again.
std::string pack(Record record) {
  KVBinaryOutputStreamSerializer writer;
  EXPECT_EQ(Quorvel::ISerializer::Writing, writer.type());
  serialize(record, writer);
  return dumpOf(writer);
}

// Goes through the reader's two stages: the constructor parses the storage, then serialize picks
// the fields out by name.
Record unpack(const std::string& data) {
  Common::MemoryInputStream stream(data.data(), data.size());
  KVBinaryInputStreamSerializer reader(stream);
  EXPECT_EQ(Quorvel::ISerializer::Reading, reader.type());
  Record record;
  serialize(record, reader);
  return record;
}

}  // namespace

TEST(KVBinary, recordRoundTrips) {
  const Record extreme = KvJsonTests::extremeRecord();
  EXPECT_EQ(extreme, unpack(pack(extreme)));
  // The default record covers the other extreme, with empty lists and strings and zero numbers.
  EXPECT_EQ(Record(), unpack(pack(Record())));
  // Re-packing what was read gives the same bytes.
  EXPECT_EQ(pack(extreme), pack(unpack(pack(extreme))));
}

TEST(KVBinary, writerBytesAreExact) {
  KVBinaryOutputStreamSerializer writer;
  // Each byte is different, so a wrong byte order would show: the low byte 04 must come first.
  uint32_t height = 0x01020304;
  int16_t small = -2;
  std::string text = "hi";
  bool flag = true;
  uint8_t element = 9;
  double one = 1.0;
  writer(height, "h");
  writer(small, "s");
  writer.beginObject("o");
  writer(flag, "b");
  writer(one, "d");
  writer.endObject();
  size_t count = 2;
  writer.beginArray(count, "v");
  // Elements carry no tag of their own. The array entry has one tag, 0x88, which is the array flag
  // 0x80 with type 8, followed by the count and the bare values.
  writer(element, "");
  writer(element, "");
  writer.endArray();
  // The count still says 2 although nothing is written, and the expected bytes hold a zero: the
  // storage records the elements really added. With no element to give a type, the writer uses
  // 0x8A, the tag for strings.
  writer.beginArray(count, "e");  // empty
  writer.endArray();
  writer(text, "t");

  KvBytes expected;
  // Six root members: h, s, o, v, e and t. They keep the order of writing, unlike in the JSON
  // writer, and the two members inside "o" count toward its own section.
  expected.header().packed(6);
  expected.entry("h", 6).le(0x01020304, 4);
  // -2 as a 16-bit value is 0xFFFE.
  expected.entry("s", 3).le(0xFFFE, 2);
  // The integer is the bit pattern of the double 1.0, so a real is stored as its eight raw bytes.
  expected.entry("o", 12).packed(2).entry("b", 11).bytes({1}).entry("d", 9).le(0x3FF0000000000000, 8);
  expected.entry("v", 0x88).packed(2).bytes({9, 9});
  expected.entry("e", 0x8A).packed(0);
  expected.entry("t", 10).packed(2).raw("hi");
  EXPECT_EQ(expected.data, dumpOf(writer));
}

TEST(KVBinary, everyIntegerTagReadsWithItsSign) {
  // Tag, stored bytes, then the value read as int64 (or "refused" as int64) and as uint64.
  KvBytes data;
  data.header().packed(8);
  // Tags 1 to 4 are the signed types, from eight bytes down to one. All bits set means -1 at each
  // width, so the shorter ones must be sign-extended when read as int64_t.
  data.entry("t1", 1).le(0xFFFFFFFFFFFFFFFF, 8);
  data.entry("t2", 2).le(0xFFFFFFFF, 4);
  data.entry("t3", 3).le(0xFFFF, 2);
  data.entry("t4", 4).le(0xFF, 1);
  // Tags 5 to 8 are the unsigned types in the same widths. The same bits now mean the largest
  // value of each width.
  data.entry("t5", 5).le(0xFFFFFFFFFFFFFFFF, 8);
  data.entry("t6", 6).le(0xFFFFFFFF, 4);
  data.entry("t7", 7).le(0xFFFF, 2);
  data.entry("t8", 8).le(0xFF, 1);
  Common::MemoryInputStream stream(data.data.data(), data.data.size());
  KVBinaryInputStreamSerializer reader(stream);

  for (const char* name : {"t1", "t2", "t3", "t4"}) {
    int64_t value = 0;
    ASSERT_TRUE(reader(value, name));
    EXPECT_EQ(-1, value) << name;
    uint64_t unsignedValue = 0;
    // A negative number is refused for an unsigned target instead of wrapping. Reading a name a
    // second time works, since a lookup does not use the member up.
    EXPECT_THROW(reader(unsignedValue, name), std::runtime_error) << name;
  }
  uint64_t u64 = 0;
  ASSERT_TRUE(reader(u64, "t5"));
  EXPECT_EQ(UINT64_MAX, u64);
  int64_t i64 = 0;
  EXPECT_THROW(reader(i64, "t5"), std::runtime_error);
  uint32_t u32 = 0;
  ASSERT_TRUE(reader(u32, "t6"));
  EXPECT_EQ(0xFFFFFFFFu, u32);
  int32_t i32 = 0;
  EXPECT_THROW(reader(i32, "t6"), std::runtime_error);
  uint16_t u16 = 0;
  ASSERT_TRUE(reader(u16, "t7"));
  EXPECT_EQ(0xFFFF, u16);
  uint8_t u8 = 0;
  ASSERT_TRUE(reader(u8, "t8"));
  EXPECT_EQ(0xFF, u8);
  // 0xFFFF does not fit into a uint8_t. The stored width may differ from the target's, as with the
  // int64_t reads above, but the value must fit.
  EXPECT_THROW(reader(u8, "t7"), std::runtime_error);
}

TEST(KVBinary, emptyRootReadsNothing) {
  // The byte after the header is the root's member count, here zero.
  std::string data = KvBytes().header().bytes({0x00}).data;
  Common::MemoryInputStream stream(data.data(), data.size());
  KVBinaryInputStreamSerializer reader(stream);
  uint32_t number = 5;
  std::string text = "keep";
  size_t size = 3;
  EXPECT_FALSE(reader(number, "x"));
  EXPECT_FALSE(reader(text, "x"));
  EXPECT_FALSE(reader.binary(text, "x"));
  EXPECT_FALSE(reader.beginObject("x"));
  // A missing array gives false. A present but empty one gives true, as arrayElementTypes shows,
  // so the result tells the two apart.
  EXPECT_FALSE(reader.beginArray(size, "x"));
  EXPECT_EQ(5u, number);
  EXPECT_EQ("keep", text);
}

TEST(KVBinary, headerChecks) {
  const std::string good = KvBytes().header().bytes({0x00}).data;
  EXPECT_EQ("(read)", readError(good));
  for (int version : {0, 2, 255}) {
    std::string data = good;
    // Byte 8 is the version, right after the eight signature bytes. Version 1 is the one in the
    // good data, so the loop tries its neighbours and the largest byte.
    data[8] = static_cast<char>(version);
    EXPECT_EQ("Unknown binary storage format version", readError(data)) << version;
  }
  for (size_t i = 0; i < 8; ++i) {
    std::string data = good;
    // Flipping one bit is sure to change the byte, whatever it holds, so each signature byte is
    // shown to be checked.
    data[i] = static_cast<char>(data[i] ^ 0x40);
    EXPECT_EQ("Invalid binary storage signature", readError(data)) << i;
  }
}

TEST(KVBinary, packedSizesOfEveryWidth) {
  // A count in its packed form together with the number it must decode to, which is also the
  // length of the string that follows it.
  struct Case {
    KvBytes count;
    size_t expected;
  };
  std::vector<Case> cases;
  // The low two bits of the first byte select a width of 1, 2, 4 or 8 bytes, and the rest, read
  // little-endian and shifted right by two, is the count. So 0x04 gives 1, bytes 01 01 give 0x0101
  // >> 2 = 64, and 02 00 00 01 give 0x01000002 >> 2 = 2^22.
  cases.push_back({KvBytes().bytes({0x04}), 1});
  cases.push_back({KvBytes().bytes({0x01, 0x01}), 64});
  cases.push_back({KvBytes().bytes({0x02, 0x00, 0x00, 0x01}), size_t(1) << 22});
  // A small count in a wider form than it needs is accepted too.
  cases.push_back({KvBytes().packed(5, 8), 5});
  cases.push_back({KvBytes().packed(0, 4), 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string data = KvBytes().header().packed(1).entry("s", 10).raw(c.count.data).data;
    data += std::string(c.expected, 'z');
    Common::MemoryInputStream stream(data.data(), data.size());
    KVBinaryInputStreamSerializer reader(stream);
    std::string value;
    ASSERT_TRUE(reader(value, "s"));
    EXPECT_EQ(c.expected, value.size());
    // The data ends with the string, so a count decoded too small would leave bytes behind.
    EXPECT_TRUE(stream.endOfStream());
  }
}

TEST(KVBinary, arrayElementTypes) {
  // Any element type goes for an empty array; a non-empty one needs a known type.
  for (int type : {0, 14, 127}) {
    // No element follows, so the unknown type has nothing to decode and does no harm.
    std::string empty = KvBytes().header().packed(1).entry("a", 0x80 | type).packed(0).data;
    Common::MemoryInputStream stream(empty.data(), empty.size());
    KVBinaryInputStreamSerializer reader(stream);
    size_t size = 9;
    EXPECT_TRUE(reader.beginArray(size, "a"));
    EXPECT_EQ(0u, size);

    // With one element the reader would have to know its size to go on, so an unknown type ends
    // the read.
    std::string one = KvBytes().header().packed(1).entry("a", 0x80 | type).packed(1).bytes({0}).data;
    EXPECT_EQ("Unknown data type", readError(one)) << type;
  }
  // The same types without the array flag: a single value of unknown type is refused as well.
  for (int type : {0, 14, 0x7F}) {
    EXPECT_EQ("Unknown data type", readError(KvBytes().header().packed(1).entry("v", type).bytes({0}).data));
  }
}

TEST(KVBinary, arraysOfObjectsAndStrings) {
  KvBytes data;
  data.header().packed(2);
  // Two objects: the first has one member, "id" with value 4, and the second has none, written as
  // a bare zero count.
  data.entry("objs", 0x8C).packed(2).packed(1).entry("id", 8).bytes({4}).packed(0);
  // Three strings, each a length and its bytes; the empty one in the middle is just a zero length.
  data.entry("strs", 0x8A).packed(3).packed(1).raw("a").packed(0).packed(2).raw("bc");
  Common::MemoryInputStream stream(data.data.data(), data.data.size());
  KVBinaryInputStreamSerializer reader(stream);

  size_t size = 0;
  ASSERT_TRUE(reader.beginArray(size, "objs"));
  ASSERT_EQ(2u, size);
  uint8_t id = 0;
  ASSERT_TRUE(reader.beginObject(""));
  EXPECT_TRUE(reader(id, "id"));
  reader.endObject();
  ASSERT_TRUE(reader.beginObject(""));
  // The second object lacks "id", and the lookup must not fall back to the first one. The variable
  // keeps its 4, as checked below.
  EXPECT_FALSE(reader(id, "id"));
  reader.endObject();
  reader.endArray();
  EXPECT_EQ(4, id);

  std::vector<std::string> strings;
  ASSERT_TRUE(reader(strings, "strs"));
  EXPECT_EQ((std::vector<std::string>{"a", "", "bc"}), strings);
}

TEST(KVBinary, blockIdRequestsOfEveryLength) {
  for (size_t n : {0, 1, 2, 100, 1331}) {
    SCOPED_TRACE(n);
    std::vector<Crypto::Hash> ids(n);
    // Puts one byte at a position that moves with the index, so neighbouring ids differ and a
    // shifted or swapped id would be noticed. The value wraps at 256.
    for (size_t i = 0; i < n; ++i) ids[i].data[i % 32] = static_cast<uint8_t>(i + 1);
    uint32_t start = 0xFFFFFFFF;
    uint32_t total = 7;

    KVBinaryOutputStreamSerializer writer;
    writer(start, "start_height");
    writer(total, "total_height");
    Quorvel::serializeAsBinary(ids, "m_block_ids", writer);
    std::string data = dumpOf(writer);

    Common::MemoryInputStream stream(data.data(), data.size());
    KVBinaryInputStreamSerializer reader(stream);
    uint32_t startBack = 0;
    uint32_t totalBack = 0;
    std::vector<Crypto::Hash> idsBack;
    ASSERT_TRUE(reader(startBack, "start_height"));
    ASSERT_TRUE(reader(totalBack, "total_height"));
    // This must be true for zero ids as well: an empty list is written as a member that is
    // present, not left out.
    ASSERT_TRUE(Quorvel::serializeAsBinary(idsBack, "m_block_ids", reader));
    EXPECT_EQ(start, startBack);
    EXPECT_EQ(total, totalBack);
    EXPECT_EQ(ids, idsBack);
  }
}

TEST(KVBinary, fixedSizeBlobs) {
  std::string data = KvBytes()
                         .header()
                         .packed(2)
                         .entry("short", 10)
                         .packed(31)
                         .raw(std::string(31, 'a'))
                         .entry("exact", 10)
                         .packed(32)
                         .raw(std::string(32, 'b'))
                         .data;
  Common::MemoryInputStream stream(data.data(), data.size());
  KVBinaryInputStreamSerializer reader(stream);
  Crypto::Hash hash{};
  EXPECT_FALSE(reader.binary(hash.data, sizeof(hash.data), "absent"));
  EXPECT_EQ(Crypto::Hash{}, hash);
  // Caught by hand rather than with EXPECT_THROW so that the message can be compared, and so that
  // the hash can be checked afterwards.
  try {
    reader.binary(hash.data, sizeof(hash.data), "short");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Binary block size mismatch", e.what());
  }
  // Still all zeros, so the size is compared before any byte is copied; otherwise the 31 bytes of
  // 'a' would show here.
  EXPECT_EQ(Crypto::Hash{}, hash);
  EXPECT_TRUE(reader.binary(hash.data, sizeof(hash.data), "exact"));
  // Index 31 is the last byte of the hash, so the block was filled to its end.
  EXPECT_EQ('b', hash.data[31]);
}

TEST(KVBinary, bytesAfterTheRootStayUnread) {
  std::string data = KvBytes().header().bytes({0x00}).raw("tail").data;
  Common::MemoryInputStream stream(data.data(), data.size());
  KVBinaryInputStreamSerializer reader(stream);
  // Nine header bytes and one count byte make 10. The four bytes of "tail" stay in the stream for
  // whoever reads on.
  EXPECT_EQ(10u, stream.getPosition());
}

TEST(KVBinary, duplicateNamesKeepTheFirst) {
  // Both entries count toward the 2 and must be parsed past, though the second value is then
  // dropped.
  std::string data = KvBytes().header().packed(2).entry("a", 8).bytes({1}).entry("a", 8).bytes({2}).data;
  Common::MemoryInputStream stream(data.data(), data.size());
  KVBinaryInputStreamSerializer reader(stream);
  uint8_t value = 0;
  ASSERT_TRUE(reader(value, "a"));
  EXPECT_EQ(1, value);
}

TEST(KVBinary, writerMisuseIsRefused) {
  {
    KVBinaryOutputStreamSerializer writer;
    std::string out;
    Common::StringOutputStream stream(out);
    writer.beginObject("open");
    // An open object has no final member count yet, so there is nothing complete to dump. The
    // refusal leaves the writer usable: endObject still works below.
    EXPECT_THROW(writer.dump(stream), std::runtime_error);
    // The innermost open thing is an object, and an end of the wrong kind does not close it.
    EXPECT_THROW(writer.endArray(), std::runtime_error);
    writer.endObject();
    EXPECT_THROW(writer.endObject(), std::runtime_error);
  }
  {
    KVBinaryOutputStreamSerializer writer;
    size_t n = 2;
    uint8_t a = 1;
    uint16_t b = 2;
    writer.beginArray(n, "mixed");
    writer(a, "");
    // The first element fixes the type for the whole array, because the tag is stored once. A
    // uint16_t after a uint8_t is refused, even though its value 2 would fit.
    EXPECT_THROW(writer(b, ""), std::runtime_error);
  }
  {
    KVBinaryOutputStreamSerializer writer;
    uint8_t a = 1;
    // 255 is the longest name allowed, the largest length that one byte can hold. The temporary
    // string lives until the call is over, so the view onto it stays valid.
    EXPECT_THROW(writer(a, Common::StringView(std::string(256, 'n'))), std::runtime_error);
    EXPECT_NO_THROW(writer(a, Common::StringView(std::string(255, 'n'))));
  }
  {
    // Inside an array of arrays only arrays may go.
    KVBinaryOutputStreamSerializer writer;
    size_t n = 1;
    uint8_t a = 1;
    writer.beginArray(n, "outer");
    writer.beginArray(n, "");
    // The write goes to the inner array, which refuses a plain integer even as its first element.
    EXPECT_THROW(writer(a, ""), std::runtime_error);
  }
}

// The deposit index reads its entry array without looking at beginArray's result and
// always closes it: through this storage it round-trips, and a storage without the array
// reads as an index with no entries.
TEST(KVBinary, depositIndexThroughTheStorage) {
  Quorvel::DepositIndex index;
  index.pushBlock(0, 0);
  index.pushBlock(5, 1);
  index.pushBlock(-2, 0);
  KVBinaryOutputStreamSerializer writer;
  // The index uses one serialize method for both directions, so the call on the reader below must
  // ask for the same names as are written here.
  index.serialize(writer);
  std::string data = dumpOf(writer);
  Common::MemoryInputStream stream(data.data(), data.size());
  KVBinaryInputStreamSerializer reader(stream);
  Quorvel::DepositIndex back;
  back.serialize(reader);
  EXPECT_TRUE(back == index);

  KVBinaryOutputStreamSerializer countOnly;
  uint32_t blockCount = 3;
  // Stores the block count alone, leaving out the entry array, so the reader meets an absent array
  // that the index closes without having checked.
  countOnly(blockCount, "blockCount");
  std::string countData = dumpOf(countOnly);
  Common::MemoryInputStream countStream(countData.data(), countData.size());
  KVBinaryInputStreamSerializer countReader(countStream);
  Quorvel::DepositIndex empty;
  ASSERT_NO_THROW(empty.serialize(countReader));
  // The size comes from the stored block count, not from the number of entries, so it is 3 while
  // the entry list is empty.
  EXPECT_EQ(3u, empty.size());
  EXPECT_TRUE(empty.entries().empty());
}
