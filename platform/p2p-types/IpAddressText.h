#pragma once

#include <cstdint>
#include <string>

// Text forms of IPv4 addresses as the peer-to-peer layer stores them: a uint32 in network
// byte order, the first octet of a.b.c.d in the lowest byte.
namespace Common {

// "a.b.c.d", each octet in decimal without leading zeros.
inline std::string ipAddressToString(uint32_t ip) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    if (i != 0) {
      text += '.';
    }
    text += std::to_string((ip >> (8 * i)) & 0xff);
  }
  return text;
}

namespace Detail {
// Reads a decimal number of 1..maxDigits digits at text[pos], no larger than maxValue.
inline bool readDecimal(const std::string& text, size_t& pos, size_t maxDigits, uint32_t maxValue,
                        uint32_t& value) {
  size_t start = pos;
  uint32_t result = 0;
  while (pos < text.size() && pos - start < maxDigits && text[pos] >= '0' && text[pos] <= '9') {
    result = result * 10 + static_cast<uint32_t>(text[pos] - '0');
    ++pos;
  }
  if (pos == start || result > maxValue) {
    return false;
  }
  value = result;
  return true;
}
}  // namespace Detail

// Parses "a.b.c.d:port" into `ip` (network byte order) and `port`. Returns false, leaving
// both outputs unchanged, for anything else (missing parts, octets above 255, ports above
// 65535, more than 3 octet digits or 5 port digits, trailing characters).
inline bool parseIpAddressAndPort(uint32_t& ip, uint32_t& port, const std::string& text) {
  size_t pos = 0;
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    uint32_t octet = 0;
    if (!Detail::readDecimal(text, pos, 3, 255, octet)) {
      return false;
    }
    value |= octet << (8 * i);
    char separator = i < 3 ? '.' : ':';
    if (pos >= text.size() || text[pos] != separator) {
      return false;
    }
    ++pos;
  }
  uint32_t portValue = 0;
  if (!Detail::readDecimal(text, pos, 5, 65535, portValue) || pos != text.size()) {
    return false;
  }
  ip = value;
  port = portValue;
  return true;
}

}  // namespace Common
