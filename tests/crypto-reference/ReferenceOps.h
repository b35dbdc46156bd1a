#pragma once

// The key operations as they were built from libsodium's checked scalar
// multiplications alone (every variable-base product proves its point lies in the
// prime-order subgroup and runs in constant time). crypto_ops must give the same
// bytes and the same refusals; the differential tests and the benchmarks compare
// against these. Contracts as in crypto/crypto.h; random draws happen in the same
// order as there, so a fixed random source gives both sides the same signatures.

#include <cstddef>

#include "crypto/crypto.h"

namespace Crypto {
namespace Reference {

bool generate_key_derivation(const PublicKey& key, const SecretKey& secretKey, KeyDerivation& derivation);
bool derive_public_key(const KeyDerivation& derivation, size_t outputIndex, const PublicKey& base,
                       PublicKey& derivedKey);
bool underive_public_key(const KeyDerivation& derivation, size_t outputIndex, const PublicKey& derivedKey,
                         PublicKey& base);
void generate_signature(const Hash& prefixHash, const PublicKey& publicKey, const SecretKey& secretKey,
                        Signature& signature);
bool check_signature(const Hash& prefixHash, const PublicKey& publicKey, const Signature& signature);
void generate_key_image(const PublicKey& publicKey, const SecretKey& secretKey, KeyImage& image);
void generate_ring_signature(const Hash& prefixHash, const KeyImage& image, const PublicKey* const* ring,
                             size_t ringSize, const SecretKey& secretKey, size_t secretIndex,
                             Signature* signatures);
bool check_ring_signature(const Hash& prefixHash, const KeyImage& image, const PublicKey* const* ring,
                          size_t ringSize, const Signature* signatures);

}  // namespace Reference
}  // namespace Crypto
