#pragma once

#include <cstddef>

#include "crypto/CryptoTypes.h"

namespace Quorvel {

// Memoised key operations for scans that repeat over the same outputs (wallet-style
// rescans of a chain derive the same keys again and again). Results equal those of
// the crypto operations they stand for. Entries are keyed by a hash of the inputs, so
// no secret key is kept as a key; each cache holds a bounded number of entries and
// starts afresh when full. Thread-safe.
namespace KeyCache {

bool generateKeyDerivation(const Crypto::PublicKey& key, const Crypto::SecretKey& secretKey,
                           Crypto::KeyDerivation& derivation);
bool derivePublicKey(const Crypto::KeyDerivation& derivation, size_t outputIndex,
                     const Crypto::PublicKey& base, Crypto::PublicKey& derivedKey);
void generateKeyImage(const Crypto::PublicKey& publicKey, const Crypto::SecretKey& secretKey,
                      Crypto::KeyImage& image);

// Empties every cache (for tests and for callers that want secrets gone early).
void clear();

}  // namespace KeyCache
}  // namespace Quorvel
