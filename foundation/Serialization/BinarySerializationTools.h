#pragma once

#include <cstdint>
#include <exception>
#include <vector>

#include "Common/MemoryInputStream.h"
#include "Common/VectorOutputStream.h"
#include "Serialization/BinaryInputStreamSerializer.h"
#include "Serialization/BinaryOutputStreamSerializer.h"

namespace Quorvel {

// Whole objects to and from their compact binary bytes, through the object's own
// `serialize`. Thread-safe as far as the object is not shared.

// Throws what the serializer throws.
template <typename T>
std::vector<uint8_t> toBinaryArray(const T& object) {
  std::vector<uint8_t> bytes;
  // Most records are under a kilobyte; one early reservation saves the doubling steps.
  bytes.reserve(1024);
  Common::VectorOutputStream stream(bytes);
  BinaryOutputStreamSerializer serializer(stream);
  // Writing does not change the object; the serializer interface is two-way.
  serializer(const_cast<T&>(object), "");
  return bytes;
}

// False (and `bytes` unspecified) when the object cannot be encoded.
template <typename T>
bool toBinaryArray(const T& object, std::vector<uint8_t>& bytes) {
  try {
    bytes = toBinaryArray(object);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// False when the bytes are malformed, too short, or longer than one object; `object` is
// then partly filled. Never throws a std::exception.
template <typename T>
bool fromBinaryArray(T& object, const std::vector<uint8_t>& bytes) {
  try {
    Common::MemoryInputStream stream(bytes.data(), bytes.size());
    BinaryInputStreamSerializer serializer(stream);
    serializer(object, "");
    return stream.endOfStream();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace Quorvel
