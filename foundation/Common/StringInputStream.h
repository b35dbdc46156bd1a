#pragma once

#include <cstddef>
#include <string>

#include "Common/IInputStream.h"

namespace Common {

// Reads a caller's string from its start. The string is held by reference: the caller
// keeps it alive and does not shorten it while the stream is used. Not thread-safe.
class StringInputStream : public IInputStream {
public:
  explicit StringInputStream(const std::string& in);
  size_t readSome(void* data, size_t size) override;

private:
  const std::string& in;
  size_t offset;
};

}  // namespace Common
