#include <sodium.h>

#include <stdexcept>

#include "crypto/crypto.h"

namespace Crypto {

std::mutex random_lock;

namespace {

// sodium_init picks the random source and is itself safe to call from many
// threads; run it once before the first draw.
void ensureSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    throw std::runtime_error("libsodium initialisation failed");
  }
}

}  // namespace

void generate_random_bytes(size_t n, void* out) {
  ensureSodium();
  randombytes_buf(out, n);
}

}  // namespace Crypto
