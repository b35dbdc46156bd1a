#pragma once

#include <cstddef>
#include <istream>

#include "Common/IInputStream.h"

namespace Common {

// Reads from a caller's std::istream, held by reference. readSome returns the count
// the stream's read extracted (short at end of file, 0 after it). Not thread-safe.
class StdInputStream : public IInputStream {
public:
  explicit StdInputStream(std::istream& in);
  size_t readSome(void* data, size_t size) override;

private:
  std::istream& in;
};

}  // namespace Common
