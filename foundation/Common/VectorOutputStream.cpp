/*
 * Grows the caller's vector at its end, so a write that returns has taken all of its bytes.
 */
#include "Common/VectorOutputStream.h"

namespace Common {

VectorOutputStream::VectorOutputStream(std::vector<uint8_t>& out) : out(out) {}

size_t VectorOutputStream::writeSome(const void* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
  return size;
}

}  // namespace Common
