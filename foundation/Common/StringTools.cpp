/*
 * Converts bytes to and from hex text, and copies bytes to and from strings unchanged. The parsing
 * forms do their own length checks and share one digit decoder.
 */
#include "Common/StringTools.h"

#include <stdexcept>

namespace Common {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Callers check the length first: out needs half as many bytes as text has characters, and an odd
// last digit would be ignored here. "7f" gives 7 * 16 + 15 = 127. Bytes before a bad digit are
// already written when this returns false.
bool decode(const std::string& text, uint8_t* out) {
  for (size_t i = 0; i < text.size() / 2; ++i) {
    int high = hexDigit(text[2 * i]);
    int low = hexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      return false;
    }
    out[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

}  // namespace

std::string toHex(const void* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  std::string text(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    text[2 * i] = digits[bytes[i] >> 4];
    text[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return text;
}

std::string toHex(const BinaryArray& data) {
  return toHex(data.data(), data.size());
}

bool fromHex(const std::string& text, BinaryArray& data) {
  if (text.size() % 2 != 0) {
    return false;
  }
  data.resize(text.size() / 2);
  return decode(text, data.data());
}

BinaryArray fromHex(const std::string& text) {
  BinaryArray data;
  if (!fromHex(text, data)) {
    throw std::runtime_error("fromHex: invalid string");
  }
  return data;
}

// A wrong length is refused before data is touched, but a bad digit can leave it partly
// overwritten.
bool fromHex(const std::string& text, void* data, size_t size) {
  if (text.size() != size * 2) {
    return false;
  }
  return decode(text, static_cast<uint8_t*>(data));
}

BinaryArray asBinaryArray(const std::string& text) {
  return BinaryArray(text.begin(), text.end());
}

std::string asString(const BinaryArray& data) {
  return std::string(data.begin(), data.end());
}

}  // namespace Common
