#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace Common {

// The median of `values`, rounded down for an even count; 0 for none. Sorts the
// caller's vector in place (two or more values). The mean of the middle pair is taken
// without forming their sum, so two values near 2^64 do not overflow.
inline uint64_t medianValue(std::vector<uint64_t>& values) {
  if (values.empty()) {
    return 0;
  }
  if (values.size() == 1) {
    return values[0];
  }
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  if (n % 2 == 1) {
    return values[n / 2];
  }
  uint64_t low = values[n / 2 - 1];
  uint64_t high = values[n / 2];
  return low + (high - low) / 2;
}

}  // namespace Common
