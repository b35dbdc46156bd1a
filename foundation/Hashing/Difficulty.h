#pragma once

#include <cstdint>

#include "crypto/CryptoTypes.h"

namespace Quorvel {

// The proof-of-work target test: true exactly when hash * difficulty < 2^256,
// the hash read as a little-endian 256-bit number. A difficulty of 0 and the
// all-zero hash always pass. Pure and thread-safe.
bool check_hash(const Crypto::Hash& hash, uint64_t difficulty);

}  // namespace Quorvel
