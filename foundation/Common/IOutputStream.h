#pragma once

#include <cstddef>

namespace Common {

// A sink of bytes. writeSome takes at most `size` bytes from `data` and returns how
// many it took; 0 means the sink failed.
class IOutputStream {
public:
  virtual ~IOutputStream() {}
  virtual size_t writeSome(const void* data, size_t size) = 0;
};

}
