// Today's key operations built from libsodium's checked scalar multiplications
// alone, kept as the reference the faster curve arithmetic is compared against
// (differential tests, benchmarks). Same contracts as crypto_ops.

#include "crypto-reference/ReferenceOps.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "crypto/FastHash.h"

namespace Crypto {
namespace Reference {

namespace {

// Scalars and points are 32 raw bytes here; the typed wrappers convert at the edges.
typedef uint8_t Bytes32[32];

const uint8_t kIdentity[32] = {1};

void setIdentity(uint8_t* point) {
  std::memset(point, 0, 32);
  point[0] = 1;
}

void reduce32(const uint8_t* in, uint8_t* out) {
  uint8_t wide[64] = {0};
  std::memcpy(wide, in, 32);
  crypto_core_ed25519_scalar_reduce(out, wide);
}

bool isReduced(const uint8_t* scalar) {
  Bytes32 reduced;
  reduce32(scalar, reduced);
  return std::memcmp(reduced, scalar, 32) == 0;
}

void randomScalar(uint8_t* out) {
  uint8_t wide[64];
  generate_random_bytes(sizeof(wide), wide);
  crypto_core_ed25519_scalar_reduce(out, wide);
  sodium_memzero(wide, sizeof(wide));
}

void hashScalar(const void* data, size_t length, uint8_t* out) {
  Hash h = fastHash(data, length);
  reduce32(h.data, out);
}

// out := s*G for a reduced scalar (the identity for s = 0).
void mulBase(const uint8_t* scalar, uint8_t* out) {
  if (crypto_scalarmult_ed25519_base_noclamp(out, scalar) != 0) {
    // Only a zero scalar gets here: the product is the identity.
    setIdentity(out);
  }
}

// out := s*P for a reduced scalar and P in the prime-order subgroup. False when P
// is not a valid point of that subgroup (small-order points, the identity and
// points with a torsion part included).
bool mulSubgroup(const uint8_t* scalar, const uint8_t* point, uint8_t* out) {
  if (crypto_scalarmult_ed25519_noclamp(out, scalar, point) == 0) {
    return true;
  }
  // libsodium also refuses an identity result, which for a valid point and a
  // reduced scalar means the scalar was zero.
  if (sodium_is_zero(scalar, 32) && crypto_core_ed25519_is_valid_point(point)) {
    setIdentity(out);
    return true;
  }
  return false;
}

bool add(const uint8_t* p, const uint8_t* q, uint8_t* out) {
  return crypto_core_ed25519_add(out, p, q) == 0;
}

size_t writeVarint(size_t value, uint8_t* out) {
  size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<uint8_t>(value);
  return n;
}

void derivationScalar(const KeyDerivation& derivation, size_t outputIndex, uint8_t* out) {
  uint8_t buffer[32 + 10];
  std::memcpy(buffer, derivation.data, 32);
  size_t length = 32 + writeVarint(outputIndex, buffer + 32);
  hashScalar(buffer, length, out);
}

void hashToEc(const uint8_t* key, uint8_t* out) {
  Hash h = fastHash(key, 32);
  crypto_core_ed25519_from_uniform(out, h.data);
}

// Hs(prefixHash || publicKey || commitment): the challenge of a plain signature.
void signatureChallenge(const Hash& prefixHash, const PublicKey& publicKey, const uint8_t* commitment,
                        uint8_t* out) {
  uint8_t buffer[96];
  std::memcpy(buffer, prefixHash.data, 32);
  std::memcpy(buffer + 32, publicKey.data, 32);
  std::memcpy(buffer + 64, commitment, 32);
  hashScalar(buffer, sizeof(buffer), out);
}

}  // namespace

bool generate_key_derivation(const PublicKey& key, const SecretKey& secretKey, KeyDerivation& derivation) {
  // Usual case, P in the prime-order subgroup: 8*(r*P) = (8r mod l)*P, one
  // multiplication.
  Bytes32 eight = {8}, r8;
  {
    Bytes32 r;
    reduce32(secretKey.data, r);
    crypto_core_ed25519_scalar_mul(r8, r, eight);
    sodium_memzero(r, sizeof(r));
  }
  bool done = crypto_scalarmult_ed25519_noclamp(derivation.data, r8, key.data) == 0;
  sodium_memzero(r8, sizeof(r8));
  if (done) {
    return true;
  }
  // Any other curve point: 8*(r*P) = r*(8*P), and 8*P lies in the prime-order
  // subgroup, which is what libsodium's multiplication needs.
  Bytes32 p2, p4, p8;
  if (!add(key.data, key.data, p2) || !add(p2, p2, p4) || !add(p4, p4, p8)) {
    std::memset(derivation.data, 0, 32);
    return false;
  }
  Bytes32 r;
  reduce32(secretKey.data, r);
  if (std::memcmp(p8, kIdentity, 32) == 0 || sodium_is_zero(r, 32) || !mulSubgroup(r, p8, derivation.data)) {
    setIdentity(derivation.data);
  }
  sodium_memzero(r, sizeof(r));
  return true;
}

bool derive_public_key(const KeyDerivation& derivation, size_t outputIndex, const PublicKey& base,
                       PublicKey& derivedKey) {
  Bytes32 scalar, point;
  derivationScalar(derivation, outputIndex, scalar);
  mulBase(scalar, point);
  return add(point, base.data, derivedKey.data);
}

bool underive_public_key(const KeyDerivation& derivation, size_t outputIndex, const PublicKey& derivedKey,
                         PublicKey& base) {
  Bytes32 scalar, point;
  derivationScalar(derivation, outputIndex, scalar);
  mulBase(scalar, point);
  return crypto_core_ed25519_sub(base.data, derivedKey.data, point) == 0;
}

void generate_signature(const Hash& prefixHash, const PublicKey& publicKey, const SecretKey& secretKey,
                        Signature& signature) {
  Bytes32 k, commitment, x, cx;
  randomScalar(k);
  mulBase(k, commitment);
  uint8_t* c = signature.data;
  uint8_t* r = signature.data + 32;
  signatureChallenge(prefixHash, publicKey, commitment, c);
  reduce32(secretKey.data, x);
  crypto_core_ed25519_scalar_mul(cx, c, x);
  crypto_core_ed25519_scalar_sub(r, k, cx);
  sodium_memzero(k, sizeof(k));
  sodium_memzero(x, sizeof(x));
}

bool check_signature(const Hash& prefixHash, const PublicKey& publicKey, const Signature& signature) {
  const uint8_t* c = signature.data;
  const uint8_t* r = signature.data + 32;
  if (!isReduced(c) || !isReduced(r)) {
    return false;
  }
  Bytes32 rG, cP, commitment, expected;
  mulBase(r, rG);
  if (!mulSubgroup(c, publicKey.data, cP) || !add(rG, cP, commitment)) {
    return false;
  }
  signatureChallenge(prefixHash, publicKey, commitment, expected);
  return sodium_memcmp(expected, c, 32) == 0;
}

void generate_key_image(const PublicKey& publicKey, const SecretKey& secretKey, KeyImage& image) {
  Bytes32 hp, x;
  hashToEc(publicKey.data, hp);
  reduce32(secretKey.data, x);
  if (!mulSubgroup(x, hp, image.data)) {
    // Hp is the identity only with negligible probability; keep the result defined.
    setIdentity(image.data);
  }
  sodium_memzero(x, sizeof(x));
}

void generate_ring_signature(const Hash& prefixHash, const KeyImage& image, const PublicKey* const* ring,
                             size_t ringSize, const SecretKey& secretKey, size_t secretIndex,
                             Signature* signatures) {
  if (secretIndex >= ringSize) {
    // Transaction builders hand such rings on unchecked (tests build them on
    // purpose to see them refused): fill in random pairs, which never verify.
    for (size_t i = 0; i < ringSize; ++i) {
      randomScalar(signatures[i].data);
      randomScalar(signatures[i].data + 32);
    }
    return;
  }
  // Hashed buffer: prefix hash, then (L_i, R_i) for every member.
  std::vector<uint8_t> buffer(32 + 64 * ringSize);
  std::memcpy(buffer.data(), prefixHash.data, 32);
  Bytes32 sum = {0};
  Bytes32 k;
  for (size_t i = 0; i < ringSize; ++i) {
    uint8_t* L = buffer.data() + 32 + 64 * i;
    uint8_t* R = L + 32;
    Bytes32 hp;
    hashToEc(ring[i]->data, hp);
    if (i == secretIndex) {
      randomScalar(k);
      mulBase(k, L);
      if (!mulSubgroup(k, hp, R)) {
        setIdentity(R);
      }
      continue;
    }
    uint8_t* c = signatures[i].data;
    uint8_t* r = signatures[i].data + 32;
    randomScalar(c);
    randomScalar(r);
    Bytes32 rG, cP, rH, cI;
    mulBase(r, rG);
    // A member or image outside the subgroup cannot be multiplied; an identity in
    // its place yields a signature that simply fails to verify.
    if (!mulSubgroup(c, ring[i]->data, cP)) {
      setIdentity(cP);
    }
    if (!mulSubgroup(r, hp, rH)) {
      setIdentity(rH);
    }
    if (!mulSubgroup(c, image.data, cI)) {
      setIdentity(cI);
    }
    add(rG, cP, L);
    add(rH, cI, R);
    crypto_core_ed25519_scalar_add(sum, sum, c);
  }
  Bytes32 h, x, cx;
  hashScalar(buffer.data(), buffer.size(), h);
  uint8_t* cs = signatures[secretIndex].data;
  uint8_t* rs = signatures[secretIndex].data + 32;
  crypto_core_ed25519_scalar_sub(cs, h, sum);
  reduce32(secretKey.data, x);
  crypto_core_ed25519_scalar_mul(cx, cs, x);
  crypto_core_ed25519_scalar_sub(rs, k, cx);
  sodium_memzero(k, sizeof(k));
  sodium_memzero(x, sizeof(x));
}

bool check_ring_signature(const Hash& prefixHash, const KeyImage& image, const PublicKey* const* ring,
                          size_t ringSize, const Signature* signatures) {
  // The image must lie in the prime-order subgroup: an image shifted by a
  // small-order point would let one output be spent under several images.
  if (ringSize == 0 || crypto_core_ed25519_is_valid_point(image.data) != 1) {
    return false;
  }
  std::vector<uint8_t> buffer(32 + 64 * ringSize);
  std::memcpy(buffer.data(), prefixHash.data, 32);
  Bytes32 sum = {0};
  for (size_t i = 0; i < ringSize; ++i) {
    const uint8_t* c = signatures[i].data;
    const uint8_t* r = signatures[i].data + 32;
    if (!isReduced(c) || !isReduced(r)) {
      return false;
    }
    uint8_t* L = buffer.data() + 32 + 64 * i;
    uint8_t* R = L + 32;
    Bytes32 hp, rG, cP, rH, cI;
    hashToEc(ring[i]->data, hp);
    mulBase(r, rG);
    if (!mulSubgroup(c, ring[i]->data, cP) || !mulSubgroup(r, hp, rH) || !mulSubgroup(c, image.data, cI) ||
        !add(rG, cP, L) || !add(rH, cI, R)) {
      return false;
    }
    crypto_core_ed25519_scalar_add(sum, sum, c);
  }
  Bytes32 h;
  hashScalar(buffer.data(), buffer.size(), h);
  return sodium_memcmp(h, sum, 32) == 0;
}

}  // namespace Reference
}  // namespace Crypto
