#pragma once

// BLAKE-256 (the SHA-3 finalist with 14 rounds, not BLAKE2), unsalted.

#include <cstddef>
#include <cstdint>

namespace Crypto {

// Incremental BLAKE-256. Not thread-safe; one object per message.
class Blake256 {
public:
  Blake256();
  void update(const void* data, size_t length);
  // Writes 32 bytes. The object must not be used afterwards.
  void finish(uint8_t* out);

private:
  void compress(const uint8_t* block, uint64_t counter);

  uint32_t h_[8];
  uint8_t buffer_[64];
  size_t buffered_ = 0;
  uint64_t totalBytes_ = 0;
};

// One-shot BLAKE-256, output first as in the classic reference interface.
void blake256_hash(uint8_t* out, const void* data, size_t length);

}  // namespace Crypto
