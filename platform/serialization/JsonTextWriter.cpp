// JSON text writer: compact text behind JsonValue::toString and operator<<.
#include <charconv>
#include <cmath>
#include <ostream>
#include <stdexcept>
#include <string_view>

#include "serialization/JsonValue.h"

namespace Common {

namespace {

// Appends the value in quotes, escaping quotes, backslashes and control characters. Other bytes
// are copied unchanged, so UTF-8 sequences pass through without being decoded or checked.
void writeString(std::string& out, const std::string& value) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : value) {
    // Without the cast, a platform with signed char would see byte 0xC3 as negative, and it would
    // pass the c < 0x20 test below.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Appends to one shared buffer and recurses once per nesting level. If it throws, out keeps what
// was already appended.
void writeValue(std::string& out, const JsonValue& value) {
  // 32 bytes hold the longest results: 20 characters for a 64-bit integer, 24 for a double in
  // shortest form.
  char buffer[32];
  switch (value.getType()) {
    case JsonValue::NIL:
      out += "null";
      break;
    case JsonValue::BOOL:
      out += value.getBool() ? "true" : "false";
      break;
    case JsonValue::INTEGER: {
      // The sign chooses how the bits are read: all ones prints as -1 when negative, otherwise as
      // 18446744073709551615.
      auto result =
          value.isNegativeInteger()
              ? std::to_chars(buffer, buffer + sizeof(buffer), value.getInteger())
              : std::to_chars(buffer, buffer + sizeof(buffer), static_cast<uint64_t>(value.getInteger()));
      out.append(buffer, result.ptr);
      break;
    }
    case JsonValue::REAL: {
      double real = value.getReal();
      if (!std::isfinite(real)) {
        throw std::runtime_error("JSON cannot represent a non-finite number");
      }
      // Without a precision, to_chars gives the shortest text that reads back as the same double,
      // whatever the locale.
      auto result = std::to_chars(buffer, buffer + sizeof(buffer), real);
      std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
      out += text;
      // 5.0 comes out as "5" and becomes "5.0", while 1e+30 already has an exponent and stays as
      // it is.
      if (text.find_first_of(".eE") == std::string_view::npos) {
        out += ".0";  // keeps it a real when read back
      }
      break;
    }
    case JsonValue::STRING:
      writeString(out, value.getString());
      break;
    case JsonValue::ARRAY: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& element : value.getArray()) {
        if (!first) out.push_back(',');
        first = false;
        writeValue(out, element);
      }
      out.push_back(']');
      break;
    }
    case JsonValue::OBJECT: {
      out.push_back('{');
      bool first = true;
      for (const auto& member : value.getObject()) {
        if (!first) out.push_back(',');
        first = false;
        writeString(out, member.first);
        out.push_back(':');
        writeValue(out, member.second);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string JsonValue::toString() const {
  std::string out;
  writeValue(out, *this);
  return out;
}

// The whole text is built first, so a non-finite real throws before the stream receives anything.
std::ostream& operator<<(std::ostream& out, const JsonValue& value) {
  return out << value.toString();
}

}  // namespace Common
