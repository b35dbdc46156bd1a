#pragma once

#include <cstddef>

namespace Common {

// A source of bytes. readSome places at most `size` bytes at `data` and returns how
// many it placed; 0 means no more data will come.
class IInputStream {
public:
  virtual ~IInputStream() {}
  virtual size_t readSome(void* data, size_t size) = 0;
};

}
