#pragma once

// Splitting an amount into decimal-digit parts.

#include <cstdint>

namespace Quorvel {

// Walks the decimal digits of `amount` from the lowest up; each non-zero digit d
// at position k gives the part d * 10^k. Low parts go to the dust while the
// running dust sum stays at or below `dustThreshold`; every later part is a
// chunk. Chunks go to chunkHandler one call each, lowest first; dustHandler gets
// the whole dust once, before the first chunk above it, and only when it is not
// 0. An amount of 0 calls neither handler. Chunks plus dust equal the amount.
template <typename ChunkHandler, typename DustHandler>
void decompose_amount_into_digits(uint64_t amount, uint64_t dustThreshold, const ChunkHandler& chunkHandler,
                                  const DustHandler& dustHandler) {
  if (amount == 0) {
    return;
  }
  bool dustHandled = false;
  uint64_t dust = 0;
  uint64_t order = 1;
  while (amount != 0) {
    uint64_t chunk = (amount % 10) * order;
    amount /= 10;
    order *= 10;  // wraps only after the last of 20 digits, when it is no longer used
    if (!dustHandled && dust + chunk <= dustThreshold) {
      dust += chunk;
    } else {
      if (!dustHandled && dust != 0) {
        dustHandler(dust);
      }
      dustHandled = true;
      if (chunk != 0) {
        chunkHandler(chunk);
      }
    }
  }
  if (!dustHandled && dust != 0) {
    dustHandler(dust);
  }
}

}  // namespace Quorvel
