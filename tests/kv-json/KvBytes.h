#pragma once

// Builds key-value binary storages byte by byte, for exact-layout and hostile tests.
#include <cstdint>
#include <initializer_list>
#include <string>

#include "Common/MemoryInputStream.h"
#include "KeyValueSerialization/KVBinaryInputStreamSerializer.h"

namespace KvJsonTests {

class KvBytes {
public:
  KvBytes& bytes(std::initializer_list<int> list) {
    for (int b : list) data.push_back(static_cast<char>(b));
    return *this;
  }
  KvBytes& raw(const std::string& s) {
    data += s;
    return *this;
  }
  KvBytes& header() { return bytes({0x01, 0x11, 0x01, 0x01, 0x01, 0x01, 0x02, 0x01, 0x01}); }
  KvBytes& le(uint64_t value, int width) {
    for (int i = 0; i < width; ++i) data.push_back(static_cast<char>(value >> (8 * i)));
    return *this;
  }
  // A packed size in the given width (1, 2, 4 or 8 bytes).
  KvBytes& packed(uint64_t value, int width) {
    int code = width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3;
    return le(value << 2 | code, width);
  }
  KvBytes& packed(uint64_t value) {
    return packed(value, value <= 63 ? 1 : value <= 16383 ? 2 : value < (1u << 30) ? 4 : 8);
  }
  KvBytes& entry(const std::string& name, int type) {
    data.push_back(static_cast<char>(name.size()));
    data += name;
    data.push_back(static_cast<char>(type));
    return *this;
  }

  std::string data;
};

// The text of the std::runtime_error that reading `data` throws, or "(read)".
inline std::string readError(const std::string& data) {
  try {
    Common::MemoryInputStream stream(data.data(), data.size());
    Quorvel::KVBinaryInputStreamSerializer reader(stream);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(read)";
}

}  // namespace KvJsonTests
