/*
 * Copies bytes out of the referenced string while advancing an offset.
 */
#include "Common/StringInputStream.h"

#include <algorithm>
#include <cstring>

namespace Common {

StringInputStream::StringInputStream(const std::string& in) : in(in), offset(0) {}

size_t StringInputStream::readSome(void* data, size_t size) {
  // The length is looked up on each call, and the comparison keeps the subtraction from wrapping.
  size_t left = in.size() > offset ? in.size() - offset : 0;
  size_t count = std::min(size, left);
  if (count > 0) {
    std::memcpy(data, in.data() + offset, count);
    offset += count;
  }
  return count;
}

}  // namespace Common
