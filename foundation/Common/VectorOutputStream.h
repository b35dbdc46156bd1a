#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Common/IOutputStream.h"

namespace Common {

// Appends every byte written to a caller's byte vector, held by reference. A write of
// 0 bytes returns 0 and leaves the vector alone. Not thread-safe.
class VectorOutputStream : public IOutputStream {
public:
  explicit VectorOutputStream(std::vector<uint8_t>& out);
  size_t writeSome(const void* data, size_t size) override;

private:
  std::vector<uint8_t>& out;
};

}  // namespace Common
