/*
 * Hands each block to the wrapped stream whole, so a call reports full size or zero.
 */
#include "Common/StdOutputStream.h"

namespace Common {

StdOutputStream::StdOutputStream(std::ostream& out) : out(out) {}

size_t StdOutputStream::writeSome(const void* data, size_t size) {
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (out.bad()) {
    return 0;
  }
  return size;
}

}  // namespace Common
