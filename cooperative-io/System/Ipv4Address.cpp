/*
 * Converts between dotted text and one 32-bit number and tests address ranges on that number. The
 * text constructor walks a single index through the string: readOctet consumes digits and the
 * constructor consumes dots, so each rejects what the other leaves behind. The member is assigned
 * only after the whole text has passed.
 */
#include "System/Ipv4Address.h"

#include <stdexcept>

namespace System {

namespace {

// Reads one octet at `text[index]`, advancing `index`.
uint8_t readOctet(const std::string& text, std::size_t& index) {
  if (index >= text.size() || text[index] < '0' || text[index] > '9') {
    throw std::runtime_error("Unable to read value from string");
  }
  unsigned octet = static_cast<unsigned>(text[index++] - '0');
  if (index < text.size() && text[index] >= '0' && text[index] <= '9') {
    if (octet == 0) {
      throw std::runtime_error("Unable to read value from string");  // leading zero
    }
    octet = octet * 10 + static_cast<unsigned>(text[index++] - '0');
    if (index < text.size() && text[index] >= '0' && text[index] <= '9') {
      // At most three digits are taken; in "1234" the 4 stays behind and fails the caller's
      // separator or end check.
      octet = octet * 10 + static_cast<unsigned>(text[index++] - '0');
      if (octet > 255) {
        throw std::runtime_error("Unable to read value from string");
      }
    }
  }
  return static_cast<uint8_t>(octet);
}

}  // namespace

Ipv4Address::Ipv4Address(uint32_t value) : value(value) {}

Ipv4Address::Ipv4Address(const std::string& dottedDecimal) {
  std::size_t index = 0;
  uint32_t result = 0;
  for (int i = 0; i < 4; ++i) {
    result = result * 256 + readOctet(dottedDecimal, index);
    if (i < 3) {
      if (index >= dottedDecimal.size() || dottedDecimal[index] != '.') {
        throw std::runtime_error("Invalid Ipv4 address string");
      }
      ++index;
    }
  }
  if (index != dottedDecimal.size()) {
    throw std::runtime_error("Invalid Ipv4 address string");
  }
  value = result;
}

bool Ipv4Address::isLoopback() const {
  return (value & 0xff000000) == 0x7f000000;
}

bool Ipv4Address::isPrivate() const {
  // The 12-bit mask keeps the high half of the second octet, so 172.16 to 172.31 match and 172.32
  // does not.
  return (value & 0xff000000) == 0x0a000000 || (value & 0xfff00000) == 0xac100000 ||
         (value & 0xffff0000) == 0xc0a80000;
}

std::string Ipv4Address::toDottedDecimal() const {
  return std::to_string(value >> 24) + '.' + std::to_string((value >> 16) & 0xff) + '.' +
         std::to_string((value >> 8) & 0xff) + '.' + std::to_string(value & 0xff);
}

}  // namespace System
