#pragma once

#include <cstdint>
#include <string>

namespace System {

// An IPv4 address as one host-order value: a.b.c.d is a*2^24 + b*2^16 + c*2^8 + d. Copyable
// value; no default constructor.
class Ipv4Address {
public:
  explicit Ipv4Address(uint32_t value);
  // Parses exactly four dotted decimal octets (0..255, no leading zeros). Throws
  // std::runtime_error "Unable to read value from string" for a missing or malformed octet and
  // "Invalid Ipv4 address string" for a wrong separator or trailing text.
  explicit Ipv4Address(const std::string& dottedDecimal);

  bool operator!=(const Ipv4Address& other) const { return value != other.value; }
  bool operator==(const Ipv4Address& other) const { return value == other.value; }
  uint32_t getValue() const { return value; }
  bool isLoopback() const;  // 127.0.0.0/8
  bool isPrivate() const;   // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16
  std::string toDottedDecimal() const;

private:
  uint32_t value;
};

}  // namespace System
