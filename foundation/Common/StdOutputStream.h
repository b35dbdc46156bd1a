#pragma once

#include <cstddef>
#include <ostream>

#include "Common/IOutputStream.h"

namespace Common {

// Writes to a caller's std::ostream, held by reference. writeSome reports failure (0)
// only when the stream's bad bit is set afterwards; fail and eof bits are not looked
// at. Not thread-safe.
class StdOutputStream : public IOutputStream {
public:
  explicit StdOutputStream(std::ostream& out);
  size_t writeSome(const void* data, size_t size) override;

private:
  std::ostream& out;
};

}  // namespace Common
