/*
 * Appends each block whole to the caller's string, so it returns the full size.
 */
#include "Common/StringOutputStream.h"

namespace Common {

StringOutputStream::StringOutputStream(std::string& out) : out(out) {}

size_t StringOutputStream::writeSome(const void* data, size_t size) {
  out.append(static_cast<const char*>(data), size);
  return size;
}

}  // namespace Common
