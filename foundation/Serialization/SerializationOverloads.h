#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "Serialization/ISerializer.h"

namespace Quorvel {

// A vector of plain-data values as one string blob of their bytes back to back (no
// element count). Reading takes blob length / sizeof(T) whole elements; trailing bytes
// of a partial element are dropped.
template <typename T>
bool serializeAsBinary(std::vector<T>& value, Common::StringView name, ISerializer& serializer) {
  static_assert(std::is_trivially_copyable<T>::value, "serializeAsBinary needs plain-data elements");
  std::string blob;
  if (serializer.type() == ISerializer::Writing) {
    if (!value.empty()) {
      blob.assign(reinterpret_cast<const char*>(value.data()), value.size() * sizeof(T));
    }
    return serializer.binary(blob, name);
  }
  if (!serializer.binary(blob, name)) {
    return false;
  }
  size_t count = blob.size() / sizeof(T);
  value.resize(count);
  if (count > 0) {
    std::memcpy(static_cast<void*>(value.data()), blob.data(), count * sizeof(T));
  }
  return true;
}

// A height or global output index, where all ones marks "not yet known". Written as a
// uint32; read as a uint64 so that a 64-bit all-ones marker maps to the 32-bit one. A
// read value above 2^32 - 1 other than all ones throws std::runtime_error
// "Deserialization error: wrong value" and leaves `value` unchanged.
void serializeBlockHeight(ISerializer& s, uint32_t& value, Common::StringView name);
void serializeGlobalOutputIndex(ISerializer& s, uint32_t& value, Common::StringView name);

}  // namespace Quorvel
