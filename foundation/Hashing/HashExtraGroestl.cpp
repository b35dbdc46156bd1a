/*
 * Adapts Groestl to the shared C signature, passing the length in bits.
 */
#include "Hashing/HashExtra.h"
#include "crypto/Groestl.h"

extern "C" void hash_extra_groestl(const void* data, size_t length, char* hash) {
  Crypto::groestl(data, static_cast<uint64_t>(length) * 8, hash);
}
