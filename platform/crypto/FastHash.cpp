#include "crypto/FastHash.h"

#include <sodium.h>

namespace Crypto {

void fastHash(const void* data, size_t size, Hash& out) {
  // crypto_generichash is BLAKE2b; with no key it needs no sodium_init().
  crypto_generichash(out.data, sizeof(out.data), static_cast<const unsigned char*>(data), size, nullptr, 0);
}

Hash fastHash(const void* data, size_t size) {
  Hash h;
  fastHash(data, size, h);
  return h;
}

}  // namespace Crypto
