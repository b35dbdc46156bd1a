#pragma once

#include <cstddef>

#include "Common/IInputStream.h"

namespace Common {

// Reads a caller's block of bytes from its start. The block is not copied: the caller
// keeps it alive and unchanged while the stream is used. Not thread-safe.
class MemoryInputStream : public IInputStream {
public:
  MemoryInputStream(const void* buffer, size_t bufferSize);

  // Bytes consumed so far.
  size_t getPosition() const { return position; }
  // True exactly when every byte of the block has been read.
  bool endOfStream() const { return position == bufferSize; }

  size_t readSome(void* data, size_t size) override;

private:
  const char* buffer;
  size_t bufferSize;
  size_t position;
};

}  // namespace Common
