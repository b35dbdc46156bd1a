#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Common {

using BinaryArray = std::vector<uint8_t>;

// Lower-case hex text of bytes, two characters a byte.
std::string toHex(const void* data, size_t size);
std::string toHex(const BinaryArray& data);

// Parses hex text (upper or lower case, an even number of digits). The first form
// throws std::runtime_error "fromHex: invalid string" on malformed text; the second
// returns false instead, leaving `data` unspecified.
BinaryArray fromHex(const std::string& text);
bool fromHex(const std::string& text, BinaryArray& data);
// Exactly `size` bytes: false when the text is malformed or of another length.
bool fromHex(const std::string& text, void* data, size_t size);

// The bytes of a fixed-size value (a hash or key) as hex, and back.
template <typename T>
std::string podToHex(const T& value) {
  return toHex(&value, sizeof(value));
}
template <typename T>
bool podFromHex(const std::string& text, T& value) {
  return fromHex(text, &value, sizeof(value));
}

// The characters of a string as bytes, and back.
BinaryArray asBinaryArray(const std::string& text);
std::string asString(const BinaryArray& data);

}  // namespace Common
