/*
 * Serves a fixed byte block by copying from a position that only moves forward.
 */
#include "Common/MemoryInputStream.h"

#include <algorithm>
#include <cstring>

namespace Common {

MemoryInputStream::MemoryInputStream(const void* buffer, size_t bufferSize)
    : buffer(static_cast<const char*>(buffer)), bufferSize(bufferSize), position(0) {}

size_t MemoryInputStream::readSome(void* data, size_t size) {
  // The position never passes bufferSize, so the subtraction cannot wrap.
  size_t count = std::min(size, bufferSize - position);
  if (count > 0) {
    std::memcpy(data, buffer + position, count);
    position += count;
  }
  return count;
}

}  // namespace Common
