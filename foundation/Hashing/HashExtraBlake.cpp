/*
 * Adapts BLAKE-256 to the shared C signature, passing the length in bytes.
 */
#include <cstdint>

#include "Hashing/HashExtra.h"
#include "crypto/Blake256.h"

extern "C" void hash_extra_blake(const void* data, size_t length, char* hash) {
  Crypto::blake256_hash(reinterpret_cast<uint8_t*>(hash), data, length);
}
