// Arrays in the value readers: every caller follows one rule (each beginArray is closed by
// one endArray, whatever it returned; an array hands out exactly the elements it counted).
// Each call sequence below either reads every value right or throws std::logic_error at
// the call that breaks the rule; none may shift later reads onto another level.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Chain/DepositIndex.h"
#include "KvBytes.h"
#include "P2p/PeerlistSerialization.h"
#include "serialization/JsonInputValueSerializer.h"

using Common::JsonValue;
using Quorvel::ISerializer;

namespace {

struct Item {
  uint32_t v = 0;
};

void serialize(Item& item, ISerializer& s) {
  s(item.v, "v");
}

// One call of a reader, or one caller of the array forms.
enum class Op {
  Object,     // beginObject: "{", or "-" when absent
  EndObject,  // "}"
  Array,      // beginArray: "[" and the count, or "-" when absent
  EndArray,   // "]"
  Number,     // a uint32_t: its value, or "-" when absent
  Vector,     // the std::vector<uint32_t> form: "<1,2>", or "-" when absent
  Map,        // the std::map<uint32_t, uint32_t> form: "<1=2>", or "-" when absent
  Sequence,   // readSequence of objects {"v"}: "<1,2>" (absent reads as empty)
  Deposit,    // DepositIndex::serialize in the current object: "D" blocks "/" entries
};

struct Step {
  Op op;
  const char* name;
};

template <typename Container, typename Print>
std::string listOf(const Container& values, Print print) {
  std::string text = "<";
  for (const auto& value : values) {
    if (text.size() > 1) text += ",";
    text += print(value);
  }
  return text + ">";
}

// The token of one step (see Op).
std::string run(ISerializer& s, const Step& step) {
  size_t size = 0;
  uint32_t number = 0;
  std::vector<uint32_t> numbers;
  auto print = [](uint32_t value) { return std::to_string(value); };
  switch (step.op) {
    case Op::Object:
      return s.beginObject(step.name) ? "{" : "-";
    case Op::EndObject:
      s.endObject();
      return "}";
    case Op::Array:
      return s.beginArray(size, step.name) ? "[" + std::to_string(size) : "-";
    case Op::EndArray:
      s.endArray();
      return "]";
    case Op::Number:
      return s(number, step.name) ? std::to_string(number) : "-";
    case Op::Vector:
      return s(numbers, step.name) ? listOf(numbers, print) : "-";
    case Op::Map: {
      std::map<uint32_t, uint32_t> map;
      if (!s(map, step.name)) return "-";
      return listOf(map, [](const std::pair<const uint32_t, uint32_t>& e) {
        return std::to_string(e.first) + "=" + std::to_string(e.second);
      });
    }
    case Op::Sequence: {
      std::vector<Item> items;
      Quorvel::readSequence<Item>(std::back_inserter(items), step.name, s);
      return listOf(items, [](const Item& item) { return std::to_string(item.v); });
    }
    case Op::Deposit: {
      Quorvel::DepositIndex index;
      index.serialize(s);
      return "D" + std::to_string(index.size()) + "/" + std::to_string(index.entries().size());
    }
  }
  return "?";
}

// The tokens of the steps, up to and including "!" for a call that threw std::logic_error.
std::string transcript(ISerializer& s, const std::vector<Step>& steps) {
  std::string text;
  for (const Step& step : steps) {
    if (!text.empty()) text += " ";
    try {
      text += run(s, step);
    } catch (const std::logic_error&) {
      return text + "!";
    }
  }
  return text;
}

struct Case {
  const char* what;
  std::string json;  // the storage as JSON text, or
  std::string kv;    // as key-value binary storage
  std::vector<Step> steps;
  const char* expected;
};

std::unique_ptr<ISerializer> readerOf(const Case& c, Common::MemoryInputStream& stream) {
  if (!c.kv.empty()) {
    return std::make_unique<Quorvel::KVBinaryInputStreamSerializer>(stream);
  }
  return std::make_unique<Quorvel::JsonInputValueSerializer>(JsonValue::fromString(c.json));
}

const char* const NESTED = R"({"o":{"arr":[1],"x":7}})";

// The first storage that broke an earlier rule in the key-value fuzz target: its input
// bytes 21 04 00 0c 04 00 84 04 00 (an odd first byte stands for the header) hold
// {"": {"": [0]}}.
const std::string FUZZ_FOUND =
    KvJsonTests::KvBytes().header().bytes({0x04, 0x00, 0x0c, 0x04, 0x00, 0x84, 0x04, 0x00}).data;

}  // namespace

TEST(AbsentArrays, callSequencesReadRightOrFailAtTheOffendingCall) {
  using O = Op;
  const Case cases[] = {
      // Inside an array.
      {"one element, then the member after the array",
       NESTED,
       "",
       {{O::Object, "o"},
        {O::Array, "arr"},
        {O::Number, ""},
        {O::EndArray, ""},
        {O::Number, "x"},
        {O::EndObject, ""}},
       "{ [1 1 ] 7 }"},
      {"an array read past its count (the form that once shifted every later read)",
       NESTED,
       "",
       {{O::Object, "o"},
        {O::Array, "arr"},
        {O::Number, ""},
        {O::Vector, ""},
        {O::EndArray, ""},
        {O::Number, "x"}},
       "{ [1 1 !"},
      {"a value read past the count",
       NESTED,
       "",
       {{O::Object, "o"}, {O::Array, "arr"}, {O::Number, ""}, {O::Number, ""}},
       "{ [1 1 !"},
      {"an object read past the count",
       NESTED,
       "",
       {{O::Object, "o"}, {O::Array, "arr"}, {O::Number, ""}, {O::Object, ""}},
       "{ [1 1 !"},
      {"an array left open at its object's end",
       NESTED,
       "",
       {{O::Object, "o"}, {O::Array, "arr"}, {O::EndObject, ""}},
       "{ [1 !"},

      // Absent arrays are closed like present ones.
      {"an absent array closed, then the rest",
       NESTED,
       "",
       {{O::Object, "o"},
        {O::Array, "none"},
        {O::EndArray, ""},
        {O::Array, "arr"},
        {O::Number, ""},
        {O::EndArray, ""},
        {O::Number, "x"},
        {O::EndObject, ""}},
       "{ - ] [1 1 ] 7 }"},
      {"an absent array left open, then a named read",
       NESTED,
       "",
       {{O::Object, "o"}, {O::Array, "none"}, {O::Number, "x"}},
       "{ - !"},
      {"an absent array left open, then its object's end",
       NESTED,
       "",
       {{O::Object, "o"}, {O::Array, "none"}, {O::EndObject, ""}},
       "{ - !"},
      {"an absent array left open, then another begin",
       NESTED,
       "",
       {{O::Object, "o"}, {O::Array, "none"}, {O::Array, "arr"}},
       "{ - !"},
      {"an absent array closed twice",
       NESTED,
       "",
       {{O::Object, "o"}, {O::Array, "none"}, {O::EndArray, ""}, {O::EndArray, ""}},
       "{ - ] !"},
      {"an endArray with nothing begun", NESTED, "", {{O::Object, "o"}, {O::EndArray, ""}}, "{ !"},

      // Every caller of beginArray: the array forms, the sequence reader, the deposit index.
      {"vector and map forms, absent and present",
       R"({"v":[4,5],"m":[{"key":1,"value":2}],"x":7})",
       "",
       {{O::Vector, "none"}, {O::Vector, "v"}, {O::Map, "none"}, {O::Map, "m"}, {O::Number, "x"}},
       "- <4,5> - <1=2> 7"},
      {"arrays of arrays through the vector form",
       R"({"vv":[[1,2],[],[3]],"x":7})",
       "",
       {{O::Array, "vv"},
        {O::Vector, ""},
        {O::Vector, ""},
        {O::Vector, ""},
        {O::EndArray, ""},
        {O::Number, "x"}},
       "[3 <1,2> <> <3> ] 7"},
      {"the sequence reader, absent and present",
       R"({"o":{"list":[{"v":1},{"v":2}],"x":7}})",
       "",
       {{O::Object, "o"}, {O::Sequence, "none"}, {O::Sequence, "list"}, {O::Number, "x"}, {O::EndObject, ""}},
       "{ <> <1,2> 7 }"},
      {"the deposit index without its entry array",
       R"({"d":{"blockCount":2},"x":7})",
       "",
       {{O::Object, "d"}, {O::Deposit, ""}, {O::EndObject, ""}, {O::Number, "x"}},
       "{ D2/0 } 7"},
      {"the deposit index with entries",
       R"({"d":{"blockCount":2,"index":[{"height":0,"amount":5,"interest":1}]},"x":7})",
       "",
       {{O::Object, "d"}, {O::Deposit, ""}, {O::EndObject, ""}, {O::Number, "x"}},
       "{ D2/1 } 7"},

      // The key-value storage the fuzz target stopped on.
      {"fuzz storage, read by its count",
       "",
       FUZZ_FOUND,
       {{O::Object, ""}, {O::Array, ""}, {O::Number, ""}, {O::EndArray, ""}, {O::EndObject, ""}},
       "{ [1 0 ] }"},
      {"fuzz storage, read past its count",
       "",
       FUZZ_FOUND,
       {{O::Object, ""},
        {O::Array, ""},
        {O::Number, ""},
        {O::Array, ""},
        {O::EndArray, ""},
        {O::EndArray, ""},
        {O::EndObject, ""}},
       "{ [1 0 !"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Common::MemoryInputStream stream(c.kv.data(), c.kv.size());
    std::unique_ptr<ISerializer> reader = readerOf(c, stream);
    EXPECT_EQ(c.expected, transcript(*reader, c.steps));
  }
}

// The offending call throws before it changes anything, so a caller that catches the
// fault can still close what it opened and read on.
TEST(AbsentArrays, aRefusedCallChangesNothing) {
  Quorvel::JsonInputValueSerializer reader(JsonValue::fromString(NESTED));
  size_t size = 0;
  uint32_t value = 0;
  ASSERT_TRUE(reader.beginObject("o"));
  EXPECT_FALSE(reader.beginArray(size, "none"));
  EXPECT_THROW(reader(value, "x"), std::logic_error);
  EXPECT_THROW(reader.endObject(), std::logic_error);
  reader.endArray();
  ASSERT_TRUE(reader.beginArray(size, "arr"));
  EXPECT_TRUE(reader(value, ""));
  EXPECT_THROW(reader(value, ""), std::logic_error);
  reader.endArray();
  EXPECT_TRUE(reader(value, "x"));
  EXPECT_EQ(7u, value);
  reader.endObject();
}
