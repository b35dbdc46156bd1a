#pragma once

// The input buffering shared by the 64-byte-block hashes (JH, Groestl): an update
// first completes the partly filled block, then hands whole blocks straight from
// the input to `compress`, and keeps the rest for the next update or the padding.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Crypto {

// `buffer` holds `buffered` (< 64) bytes before and after the call; `compress` is
// called with each completed 64-byte block in order. `data` may be null when
// `length` is 0.
template <typename Compress>
inline void bufferBlocks(uint8_t (&buffer)[64], size_t& buffered, const void* data, size_t length,
                         Compress&& compress) {
  if (length == 0) {
    return;
  }
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (buffered > 0) {
    size_t take = length < 64 - buffered ? length : 64 - buffered;
    std::memcpy(buffer + buffered, p, take);
    buffered += take;
    p += take;
    length -= take;
    if (buffered < 64) return;
    compress(buffer);
    buffered = 0;
  }
  for (; length >= 64; p += 64, length -= 64) compress(p);
  std::memcpy(buffer, p, length);
  buffered = length;
}

}  // namespace Crypto
