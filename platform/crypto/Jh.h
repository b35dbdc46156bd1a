#pragma once

// JH (the SHA-3 finalist, final round version with 42 rounds of E8), here in its
// 64-bit bitsliced form. Byte-granular input only.

#include <cstddef>
#include <cstdint>

namespace Crypto {

// Incremental JH. Not thread-safe; one object per message.
class Jh {
public:
  // REQUIRES: hashBits is 224, 256, 384 or 512.
  explicit Jh(int hashBits = 256);
  void update(const void* data, size_t length);
  // Writes hashBits / 8 bytes. The object must not be used afterwards.
  void finish(uint8_t* out);

private:
  void compress(const uint8_t* block);

  uint64_t state_[8][2];
  uint8_t buffer_[64];
  size_t buffered_ = 0;
  uint64_t totalBytes_ = 0;
  int hashBits_;
};

// One-shot JH-256 of `length` bytes into 32 bytes.
void jh256(const void* data, size_t length, uint8_t* out);

// JH with a given output size over `dataBits` bits. Returns 0 on success, 1 for an
// unsupported output size or a bit length that is not whole bytes.
int jh_hash(int hashBits, const void* data, uint64_t dataBits, void* out);

}  // namespace Crypto
