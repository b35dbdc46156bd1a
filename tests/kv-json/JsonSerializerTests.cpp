// JSON serializers: records through JSON text and back; what a reader refuses.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "KeyValueSerialization/JsonInputStreamSerializer.h"
#include "TestRecord.h"
#include "serialization/JsonInputValueSerializer.h"
#include "serialization/JsonOutputStreamSerializer.h"

using Common::JsonValue;
using KvJsonTests::Record;
using Quorvel::JsonInputStreamSerializer;
using Quorvel::JsonInputValueSerializer;
using Quorvel::JsonOutputStreamSerializer;

namespace {

// Checks that JSON writing and reading agree with each other and that bad input or misuse is
// refused. Records go out through the output serializer as text and come back through two readers,
// one over a parsed value and one that parses a stream. The same serialize call runs in both
// directions, its serializer deciding whether the record is read or filled, so toJson works on a
// copy of its argument. The readers and the writer keep a current position, moved by begin and end
// calls that must pair up. Input that does not fit throws runtime_error, while a wrong sequence of
// calls throws logic_error.
std::string toJson(Record record) {
  JsonOutputStreamSerializer writer;
  EXPECT_EQ(Quorvel::ISerializer::Writing, writer.type());
  serialize(record, writer);
  std::ostringstream text;
  text << writer;
  return text.str();
}

// The parsed value is a temporary that ends with this call, so the returned reader has to hold it
// itself. Malformed text and a root of the wrong kind both throw from here, before there is a
// reader to use.
JsonInputValueSerializer readerOf(const std::string& text) {
  return JsonInputValueSerializer(JsonValue::fromString(text));
}

}  // namespace

TEST(JsonSerializers, recordRoundTripsThroughText) {
  const Record original = KvJsonTests::extremeRecord();
  const std::string text = toJson(original);

  Record fromValue;
  JsonInputValueSerializer valueReader(JsonValue::fromString(text));
  EXPECT_EQ(Quorvel::ISerializer::Reading, valueReader.type());
  serialize(fromValue, valueReader);
  EXPECT_EQ(original, fromValue);

  Record fromStream;
  std::istringstream stream(text);
  JsonInputStreamSerializer streamReader(stream);
  serialize(fromStream, streamReader);
  EXPECT_EQ(original, fromStream);

  // Writing the record that was read must give the same text again, which also pins the layout and
  // not just the equality of the fields.
  EXPECT_EQ(text, toJson(fromStream));
  // A default record survives as well (empty lists, zeros, empty strings).
  Record empty;
  JsonInputValueSerializer emptyReader(JsonValue::fromString(toJson(Record())));
  serialize(empty, emptyReader);
  EXPECT_EQ(Record(), empty);
}

// Members come out ordered by name, not in the order written: "hash" is written after "height" but
// stands before it.
TEST(JsonSerializers, writerLayout) {
  JsonOutputStreamSerializer writer;
  uint32_t height = 12;
  // Binary data becomes lower-case hex, two digits a byte with the leading zero kept, so AB 01
  // turns into "ab01".
  uint8_t hash[2] = {0xAB, 0x01};
  std::string name = "n";
  writer(height, "height");
  writer.binary(hash, sizeof(hash), "hash");
  writer.beginObject("inner");
  writer(name, "name");
  writer.endObject();
  size_t count = 2;
  writer.beginArray(count, "list");
  // Names given inside an array are dropped; elements are told apart by position alone.
  writer(height, "ignored");
  writer(height, "ignored");
  writer.endArray();
  EXPECT_EQ("{\"hash\":\"ab01\",\"height\":12,\"inner\":{\"name\":\"n\"},\"list\":[12,12]}",
            writer.getValue().toString());
  // Every begin above has had its end, so just the root is left, and neither kind of end may close
  // it.
  EXPECT_THROW(writer.endObject(), std::logic_error);
  EXPECT_THROW(writer.endArray(), std::logic_error);
}

TEST(JsonSerializers, absentMembersReadAsFalse) {
  JsonInputValueSerializer reader = readerOf("{\"present\": 1}");
  // The starting values are markers: a failed read that wrote a zero or an empty string over them
  // would show up below.
  uint32_t number = 77;
  std::string text = "keep";
  uint8_t blob[4] = {1, 2, 3, 4};
  size_t size = 99;
  EXPECT_FALSE(reader(number, "absent"));
  EXPECT_FALSE(reader(text, "absent"));
  EXPECT_FALSE(reader.binary(blob, sizeof(blob), "absent"));
  // A false result means no object was entered, so there is no endObject to match. An absent array
  // differs: it does have to be closed.
  EXPECT_FALSE(reader.beginObject("absent"));
  EXPECT_FALSE(reader.beginArray(size, "absent"));
  reader.endArray();  // an absent array is closed like any other
  EXPECT_EQ(77u, number);
  EXPECT_EQ("keep", text);
  EXPECT_EQ(4, blob[3]);
  // The size is the one output that changes for an absent member: it goes from 99 to 0, so a loop
  // over it runs no times.
  EXPECT_EQ(0u, size);
  // Reading a root member now shows that the failed reads and the closed absent array left the
  // reader at the root.
  EXPECT_TRUE(reader(number, "present"));
  EXPECT_EQ(1u, number);
}

TEST(JsonSerializers, mismatchedValuesAreRefused) {
  // Pairs a text with a read that must fail on it. The lambdas capture nothing, so they convert to
  // plain function pointers and the table needs no wrapper type.
  struct Case {
    const char* text;
    void (*read)(JsonInputValueSerializer&);
  };
  const Case cases[] = {
      {"{\"v\":256}",
       [](JsonInputValueSerializer& r) {
         // 256 is one past the uint8_t maximum of 255. The integer cases below likewise sit just
         // outside their type's range, where a plain cast would wrap instead of failing.
         uint8_t v;
         r(v, "v");
       }},
      {"{\"v\":-1}",
       [](JsonInputValueSerializer& r) {
         uint8_t v;
         r(v, "v");
       }},
      {"{\"v\":32768}",
       [](JsonInputValueSerializer& r) {
         int16_t v;
         r(v, "v");
       }},
      {"{\"v\":-32769}",
       [](JsonInputValueSerializer& r) {
         int16_t v;
         r(v, "v");
       }},
      {"{\"v\":65536}",
       [](JsonInputValueSerializer& r) {
         uint16_t v;
         r(v, "v");
       }},
      {"{\"v\":2147483648}",
       [](JsonInputValueSerializer& r) {
         int32_t v;
         r(v, "v");
       }},
      {"{\"v\":-1}",
       [](JsonInputValueSerializer& r) {
         uint32_t v;
         r(v, "v");
       }},
      {"{\"v\":4294967296}",
       [](JsonInputValueSerializer& r) {
         uint32_t v;
         r(v, "v");
       }},
      {"{\"v\":9223372036854775808}",
       [](JsonInputValueSerializer& r) {
         // 2^63 still parses as an integer, since it fits in 64 unsigned bits; the refusal comes
         // from the narrower signed target.
         int64_t v;
         r(v, "v");
       }},
      {"{\"v\":-1}",
       [](JsonInputValueSerializer& r) {
         // As 64 raw bits, -1 equals the largest uint64_t, so the check has to look at the sign
         // and not only at the bits.
         uint64_t v;
         r(v, "v");
       }},
      {"{\"v\":1.5}",
       [](JsonInputValueSerializer& r) {
         // A real is not cut down to 1 for an integer target.
         uint64_t v;
         r(v, "v");
       }},
      {"{\"v\":\"1\"}",
       [](JsonInputValueSerializer& r) {
         uint32_t v;
         r(v, "v");
       }},
      {"{\"v\":1}",
       [](JsonInputValueSerializer& r) {
         bool v;
         r(v, "v");
       }},
      {"{\"v\":1}",
       [](JsonInputValueSerializer& r) {
         std::string v;
         r(v, "v");
       }},
      {"{\"v\":true}",
       [](JsonInputValueSerializer& r) {
         double v;
         r(v, "v");
       }},
      {"{\"v\":[]}", [](JsonInputValueSerializer& r) { r.beginObject("v"); }},
      {"{\"v\":{}}",
       [](JsonInputValueSerializer& r) {
         size_t n;
         r.beginArray(n, "v");
       }},
      {"{\"v\":\"abc\"}",
       [](JsonInputValueSerializer& r) {
         // Three hex digits do not make whole bytes.
         std::string v;
         r.binary(v, "v");
       }},
      {"{\"v\":\"zz\"}",
       [](JsonInputValueSerializer& r) {
         std::string v;
         r.binary(v, "v");
       }},
      {"{\"v\":\"0102\"}",
       [](JsonInputValueSerializer& r) {
         // The text holds two bytes but the caller asks for three; a fixed-size block must match
         // exactly and is not padded.
         uint8_t v[3];
         r.binary(v, 3, "v");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The reader is built outside EXPECT_THROW, so a case passes only if the read itself throws,
    // not the parsing of its text.
    JsonInputValueSerializer reader = readerOf(c.text);
    EXPECT_THROW(c.read(reader), std::runtime_error);
  }
}

TEST(JsonSerializers, boundaryIntegersAreAccepted) {
  JsonInputValueSerializer reader =
      readerOf("{\"a\":-32768,\"b\":65535,\"c\":-9223372036854775808,\"d\":18446744073709551615,\"e\":3}");
  // These start without values, so the reads use ASSERT_TRUE: a failed one ends the test before
  // the comparisons could look at an unset variable.
  int16_t a;
  uint16_t b;
  int64_t c;
  uint64_t d;
  double e;
  ASSERT_TRUE(reader(a, "a"));
  ASSERT_TRUE(reader(b, "b"));
  ASSERT_TRUE(reader(c, "c"));
  ASSERT_TRUE(reader(d, "d"));
  ASSERT_TRUE(reader(e, "e"));  // an integer is a number too
  EXPECT_EQ(-32768, a);
  EXPECT_EQ(65535, b);
  EXPECT_EQ(INT64_MIN, c);
  EXPECT_EQ(UINT64_MAX, d);
  EXPECT_EQ(3.0, e);
}

TEST(JsonSerializers, readerNeedsAnObjectAndWellFormedText) {
  // Well-formed JSON, but members are looked up by name, so a root that is not an object is
  // refused at construction.
  EXPECT_THROW(readerOf("[1]"), std::runtime_error);
  EXPECT_THROW(readerOf("7"), std::runtime_error);
  std::istringstream broken("{\"a\": ");
  // The stream reader parses in its constructor, so truncated text fails before any member is
  // asked for.
  EXPECT_THROW(JsonInputStreamSerializer reader(broken), std::runtime_error);
  std::istringstream deep(std::string(10000, '[') + std::string(10000, ']'));
  EXPECT_THROW(JsonInputStreamSerializer reader(deep), std::runtime_error);
}

TEST(JsonSerializers, arraysHandOutElementsInOrder) {
  JsonInputValueSerializer reader = readerOf("{\"list\":[1,2,3]}");
  size_t size = 0;
  ASSERT_TRUE(reader.beginArray(size, "list"));
  ASSERT_EQ(3u, size);
  uint32_t values[3] = {};
  // Each read moves to the next element, and the empty name plays no part.
  for (uint32_t& v : values) {
    EXPECT_TRUE(reader(v, ""));
  }
  uint32_t extra = 0;
  EXPECT_THROW(reader(extra, ""), std::logic_error);  // past the count: the caller's fault
  // The refused read did not close the array, so this end is still owed; the second one below has
  // nothing left to close.
  reader.endArray();
  EXPECT_EQ(1u, values[0]);
  EXPECT_EQ(3u, values[2]);
  EXPECT_EQ(0u, extra);
  EXPECT_THROW(reader.endArray(), std::logic_error);
}

// Every array begun is closed, also an absent one, which reads as empty; callers that do
// not look at beginArray's result (sequence readers, the deposit index) rely on that. An
// endArray with no beginArray at all is refused. (More call sequences: AbsentArrayTests.)
TEST(JsonSerializers, everyBeginArrayIsClosedByOneEndArray) {
  JsonInputValueSerializer reader = readerOf("{\"inner\": {\"n\": 7}, \"list\": [[1], [2]], \"after\": 5}");
  size_t size = 99;
  EXPECT_FALSE(reader.beginArray(size, "absent"));
  EXPECT_EQ(0u, size);
  reader.endArray();

  // The same inside an object: closing the absent array must not leave "inner", which the read of
  // "n" then proves.
  ASSERT_TRUE(reader.beginObject("inner"));
  EXPECT_FALSE(reader.beginArray(size, "absent"));
  reader.endArray();
  uint32_t n = 0;
  EXPECT_TRUE(reader(n, "n"));
  EXPECT_EQ(7u, n);
  reader.endObject();

  // Inside an array, a begin past the last element is a caller's fault, not an absence.
  ASSERT_TRUE(reader.beginArray(size, "list"));
  ASSERT_EQ(2u, size);
  for (uint32_t expected : {1u, 2u}) {
    size_t innerSize = 0;
    // Beginning an inner array uses up one element of "list", so the second pass gets [2] without
    // any index.
    ASSERT_TRUE(reader.beginArray(innerSize, ""));
    uint32_t value = 0;
    EXPECT_TRUE(reader(value, ""));
    EXPECT_EQ(expected, value);
    reader.endArray();
  }
  // The refused begin opens nothing, so the next endArray closes "list" itself and "after" can be
  // read from the root.
  EXPECT_THROW(reader.beginArray(size, ""), std::logic_error);
  reader.endArray();  // "list"

  uint32_t after = 0;
  EXPECT_TRUE(reader(after, "after"));
  EXPECT_EQ(5u, after);
  EXPECT_THROW(reader.endArray(), std::logic_error);
}
