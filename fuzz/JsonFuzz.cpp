// Feeds arbitrary text to the JSON reader. Malformed text must end in
// std::runtime_error; text that parses must print and parse back to the same tree, and
// the stream form must agree with the string form on the first value.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "KeyValueSerialization/JsonInputStreamSerializer.h"
#include "serialization/JsonValue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  bool whole = false;
  Common::JsonValue value;
  try {
    value = Common::JsonValue::fromString(text);
    whole = true;
  } catch (const std::runtime_error&) {
  }
  if (whole) {
    std::string printed = value.toString();
    // NaN cannot come from text, so a tree always equals its reprint.
    if (Common::JsonValue::fromString(printed) != value) __builtin_trap();
  }

  std::istringstream stream(text);
  try {
    Common::JsonValue first;
    stream >> first;
    if (whole && first != value) __builtin_trap();
  } catch (const std::runtime_error&) {
    if (whole) __builtin_trap();
  }

  std::istringstream again(text);
  try {
    Quorvel::JsonInputStreamSerializer reader(again);
    uint64_t number;
    std::string string;
    reader(number, "a");
    reader(string, "b");
  } catch (const std::runtime_error&) {
  }
  return 0;
}
