#pragma once

#include <cstddef>
#include <string>

#include "Common/IOutputStream.h"

namespace Common {

// Appends every byte written to a caller's string, held by reference. Not thread-safe.
class StringOutputStream : public IOutputStream {
public:
  explicit StringOutputStream(std::string& out);
  size_t writeSome(const void* data, size_t size) override;

private:
  std::string& out;
};

}  // namespace Common
