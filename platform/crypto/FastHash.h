#pragma once

#include <cstddef>

#include "crypto/CryptoTypes.h"

namespace Crypto {

// The project's one fast 256-bit hash: BLAKE2b with a 32-byte digest (unkeyed).
// Object identifiers, hash-to-scalar and hash-to-point are all built on it.
// Thread-safe.
Hash fastHash(const void* data, size_t size);
void fastHash(const void* data, size_t size, Hash& out);

}
