#pragma once

// Groestl-256 (the SHA-3 finalist, final "tweaked" version), table-driven with
// 64-bit columns. Byte-granular input only.

#include <cstddef>
#include <cstdint>

namespace Crypto {

// Incremental Groestl-256. Not thread-safe; one object per message.
class Groestl256 {
public:
  Groestl256();
  void update(const void* data, size_t length);
  // Writes 32 bytes. The object must not be used afterwards.
  void finish(uint8_t* out);

private:
  void compress(const uint8_t* block);

  uint64_t h_[8];
  uint8_t buffer_[64];
  size_t buffered_ = 0;
  uint64_t blocks_ = 0;
};

// One-shot Groestl-256 over `dataBits` bits (a multiple of 8; other values
// return 1 and write nothing, success returns 0).
int groestl(const void* data, uint64_t dataBits, void* out);

}  // namespace Crypto
