/*
 * Adapts 256-bit JH to the shared signature, with the length in bits.
 */
#include "Hashing/HashExtra.h"
#include "crypto/Jh.h"

extern "C" void hash_extra_jh(const void* data, size_t length, char* hash) {
  Crypto::jh_hash(256, data, static_cast<uint64_t>(length) * 8, hash);
}
