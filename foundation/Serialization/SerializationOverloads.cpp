/*
 * Both public functions share one helper that branches on the serializer's mode and narrows what
 * it reads to 32 bits.
 */
#include "Serialization/SerializationOverloads.h"

#include <limits>
#include <stdexcept>

namespace Quorvel {

namespace {

void serializeMarkedUint32(ISerializer& s, uint32_t& value, Common::StringView name) {
  if (s.type() == ISerializer::Writing) {
    s(value, name);
    return;
  }
  // Starts from the current value; when the read gives false, the caller's value stays as it was.
  uint64_t wide = value;
  if (!s(wide, name)) {
    return;
  }
  if (wide == std::numeric_limits<uint64_t>::max()) {
    value = std::numeric_limits<uint32_t>::max();
  } else if (wide <= std::numeric_limits<uint32_t>::max()) {
    // 4294967295 passes here unchanged; 4294967296 goes on to the throw.
    value = static_cast<uint32_t>(wide);
  } else {
    throw std::runtime_error("Deserialization error: wrong value");
  }
}

}  // namespace

void serializeBlockHeight(ISerializer& s, uint32_t& value, Common::StringView name) {
  serializeMarkedUint32(s, value, name);
}

void serializeGlobalOutputIndex(ISerializer& s, uint32_t& value, Common::StringView name) {
  serializeMarkedUint32(s, value, name);
}

}  // namespace Quorvel
