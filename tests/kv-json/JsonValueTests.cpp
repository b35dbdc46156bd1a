// The JSON value tree and its text form.
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "serialization/JsonValue.h"

using Common::JsonValue;

namespace {

// Checks the JSON value tree: which texts parse and to what kind, how numbers and strings survive
// a trip through text, and how members and copies behave. Most tests parse a short text with
// fromString and compare the tree or its toString form; others build values directly or extract
// them from a stream. The two helpers serve the depth and error checks. This one repeats an
// opening and a closing piece, so nested(2, "[", "]") gives "[[]]".
std::string nested(size_t depth, const std::string& open, const std::string& close) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += open;
  for (size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Hands back the error message so that a test can tell why a text was refused. The "(parsed)"
// result contains none of the phrases searched for, so a text that is accepted by mistake fails
// the check too.
std::string parseError(const std::string& text) {
  try {
    JsonValue::fromString(text);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(parsed)";
}

}  // namespace

TEST(JsonValueText, kindsOfValues) {
  struct Case {
    const char* text;
    JsonValue::Type type;
  };
  // The spelling decides the kind of a number: a fraction or an exponent makes a real, even for a
  // whole value such as 1E3, and "-0" stays an integer.
  const Case cases[] = {
      {"null", JsonValue::NIL},
      {"true", JsonValue::BOOL},
      {"false", JsonValue::BOOL},
      {"0", JsonValue::INTEGER},
      {"-0", JsonValue::INTEGER},
      {"-17", JsonValue::INTEGER},
      {"1.5", JsonValue::REAL},
      {"-0.25e2", JsonValue::REAL},
      {"1E3", JsonValue::REAL},
      {"\"\"", JsonValue::STRING},
      {"\"a b\"", JsonValue::STRING},
      {"[]", JsonValue::ARRAY},
      {"[null,[],{}]", JsonValue::ARRAY},
      {"{}", JsonValue::OBJECT},
      {"{\"a\":{\"b\":[1]}}", JsonValue::OBJECT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    JsonValue value = JsonValue::fromString(c.text);
    EXPECT_EQ(c.type, value.getType());
    // The compact text reads back to the same tree.
    EXPECT_EQ(value, JsonValue::fromString(value.toString()));
  }
}

TEST(JsonValueText, refusedTexts) {
  // Grouped roughly by cause: malformed numbers and words, misplaced separators, bad escapes, text
  // left over after the value, a raw line break in a string, unpaired surrogates, and numbers
  // outside the range of a double. The last group includes 2e-400, which is refused rather than
  // rounded to zero.
  const char* texts[] = {
      "01",
      "1.",
      ".5",
      "+1",
      "-",
      "1e",
      "1e+",
      "0x10",
      "tru",
      "nul",
      "True",
      "[1,]",
      "[,1]",
      "{\"a\":1,}",
      "{,}",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\":1 \"b\":2}",
      "[1 2]",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\uZZZZ\"",
      "1 2",
      "{} x",
      "\t",
      "\"a\nb\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "1e999",
      "-1e999",
      "2e-400",
      "{\"a\":1}}",
      "]",
      "'a'",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_THROW(JsonValue::fromString(text), std::runtime_error);
  }
}

TEST(JsonValueText, integersKeepSignAndFullRange) {
  // This is -2^63, whose magnitude is one more than the largest int64_t, so negating a parsed
  // positive int64_t could not produce it.
  JsonValue min = JsonValue::fromString("-9223372036854775808");
  ASSERT_TRUE(min.isInteger());
  EXPECT_TRUE(min.isNegativeInteger());
  EXPECT_EQ(INT64_MIN, min.getInteger());

  JsonValue max = JsonValue::fromString("18446744073709551615");
  ASSERT_TRUE(max.isInteger());
  EXPECT_FALSE(max.isNegativeInteger());
  // getInteger returns a signed type, so values above INT64_MAX need isNegativeInteger to be told
  // from negative ones and a cast to get them back.
  EXPECT_EQ(UINT64_MAX, static_cast<uint64_t>(max.getInteger()));
  EXPECT_EQ("18446744073709551615", max.toString());
  EXPECT_NE(JsonValue(int64_t(-1)), max);  // same bits, other sign

  // Beyond 64 bits a number is kept as a real rather than wrapped.
  EXPECT_TRUE(JsonValue::fromString("18446744073709551616").isReal());
  // One below the smallest int64_t.
  EXPECT_TRUE(JsonValue::fromString("-9223372036854775809").isReal());
}

TEST(JsonValueText, realsRoundTripAndStayReal) {
  // 1.0 has to be written so that it still looks like a real, since a bare "1" would read back as
  // an integer. 5e-324 is the smallest positive double, and 0.1 needs enough digits to return to
  // exactly the same bits.
  for (double d : {0.0, 1.0, -2.5, 1e300, 5e-324, 0.1, 123456789.125}) {
    JsonValue value(d);
    JsonValue back = JsonValue::fromString(value.toString());
    ASSERT_TRUE(back.isReal()) << value.toString();
    EXPECT_EQ(d, back.getReal());
  }
  // JSON has no spelling for infinity, so it is refused rather than written as text that could not
  // be read back.
  EXPECT_THROW(JsonValue(std::numeric_limits<double>::infinity()).toString(), std::runtime_error);
}

TEST(JsonValueText, stringEscapes) {
  EXPECT_EQ("\"\\/\b\f\n\r\t", JsonValue::fromString("\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"").getString());
  EXPECT_EQ("\xC3\xA9", JsonValue::fromString("\"\\u00e9\"").getString());
  EXPECT_EQ("\xE2\x82\xAC", JsonValue::fromString("\"\\u20AC\"").getString());
  // The two escapes form one surrogate pair: 0x10000 + (0x3D << 10) + 0x200 is U+1F600, which
  // takes four bytes in UTF-8.
  EXPECT_EQ("\xF0\x9F\x98\x80", JsonValue::fromString("\"\\ud83d\\ude00\"").getString());

  std::string everyByte;
  // Covers the zero byte, the control characters and bytes that are not valid UTF-8; all must come
  // back unchanged.
  for (int i = 0; i < 256; ++i) everyByte.push_back(static_cast<char>(i));
  JsonValue value(everyByte);
  EXPECT_EQ(everyByte, JsonValue::fromString(value.toString()).getString());
}

TEST(JsonValueText, nestingIsBounded) {
  // The limit itself is allowed, and one level more is refused.
  EXPECT_NO_THROW(JsonValue::fromString(nested(JsonValue::MAX_DEPTH, "[", "]")));
  EXPECT_NE(std::string::npos,
            parseError(nested(JsonValue::MAX_DEPTH + 1, "[", "]")).find("nesting is too deep"));
  EXPECT_NE(std::string::npos, parseError(nested(10000, "[", "]")).find("nesting is too deep"));
  // The innermost member has no value, but the depth limit is reached long before the parser gets
  // there.
  EXPECT_NE(std::string::npos, parseError(nested(10000, "{\"a\":", "}")).find("nesting is too deep"));
  // Unclosed deep text fails on depth, not on its missing end.
  EXPECT_NE(std::string::npos, parseError(std::string(10000, '[')).find("nesting is too deep"));

  // Extraction from a stream has to apply the same limit as fromString.
  std::istringstream stream(nested(10000, "[", "]"));
  JsonValue value;
  EXPECT_THROW(stream >> value, std::runtime_error);
}

TEST(JsonValueText, streamExtractionReadsOneValue) {
  std::istringstream stream("  {\"a\": 1} [2, 3]\n\"x\"");
  JsonValue first, second, third;
  // Each extraction stops at the end of its value and leaves the rest for the next, unlike
  // fromString, which refuses "1 2".
  stream >> first >> second >> third;
  EXPECT_EQ(JsonValue::fromString("{\"a\":1}"), first);
  EXPECT_EQ(JsonValue::fromString("[2,3]"), second);
  EXPECT_EQ(JsonValue("x"), third);
  JsonValue none;
  // With nothing left, the extraction throws; callers do not have to test the stream state.
  EXPECT_THROW(stream >> none, std::runtime_error);
}

TEST(JsonValueTree, accessorsCheckTheKind) {
  JsonValue number(5);
  EXPECT_THROW(number.getString(), std::runtime_error);
  EXPECT_THROW(number.getArray(), std::runtime_error);
  EXPECT_THROW(number.getObject(), std::runtime_error);
  EXPECT_THROW(number.getBool(), std::runtime_error);
  // The tree does not turn an integer into a real, though the JSON reader accepts an integer for a
  // double.
  EXPECT_THROW(number.getReal(), std::runtime_error);
  EXPECT_THROW(number.size(), std::runtime_error);
  EXPECT_THROW(JsonValue("s").getInteger(), std::runtime_error);
  // Named, since `JsonValue(JsonValue::ARRAY)[0]` alone is a declaration to clang.
  const JsonValue emptyArray(JsonValue::ARRAY);
  // A bad index throws out_of_range, which is a logic_error, so a handler for runtime_error does
  // not catch it.
  EXPECT_THROW(emptyArray[0], std::out_of_range);
}

TEST(JsonValueTree, objectMembers) {
  JsonValue object(JsonValue::OBJECT);
  object.insert("b", JsonValue(1));
  object.insert("a", JsonValue("x"));
  // insert returns the member that is in the object afterwards, here the old 1, so the size stays
  // 2. Replacing a value takes set, as below.
  EXPECT_EQ(1, object.insert("b", JsonValue(2)).getInteger());  // the first stays
  EXPECT_EQ(2u, object.size());
  EXPECT_TRUE(object.contains("a"));
  EXPECT_FALSE(object.contains("c"));
  EXPECT_EQ(nullptr, object.find("c"));
  // find reports a missing name with a null pointer, whereas the call operator throws.
  EXPECT_THROW(object("c"), std::runtime_error);
  object.set("b", JsonValue(3));
  EXPECT_EQ(3, object("b").getInteger());
  EXPECT_TRUE(object.erase("a"));
  EXPECT_FALSE(object.erase("a"));
  EXPECT_EQ("{\"b\":3}", object.toString());

  // Duplicate names in text: the first member stays.
  EXPECT_EQ(1, JsonValue::fromString("{\"k\":1,\"k\":2}")("k").getInteger());
}

TEST(JsonValueTree, copiesAreDeep) {
  JsonValue original = JsonValue::fromString("{\"list\":[1,{\"x\":true}]}");
  JsonValue copy = original;
  // The change is made two levels down, where a copy that shared its inner values would alter the
  // original as well.
  copy("list")[1]("x") = JsonValue(false);
  copy("list").pushBack(JsonValue(nullptr));
  EXPECT_TRUE(original("list")[1]("x").getBool());
  EXPECT_EQ(2u, original("list").size());
  EXPECT_EQ(3u, copy("list").size());
  // The moved-to value must have all three elements; the source is not looked at again.
  JsonValue moved = std::move(copy);
  EXPECT_EQ(3u, moved("list").size());
}
