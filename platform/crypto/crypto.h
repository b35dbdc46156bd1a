#pragma once

// Key operations over the ed25519 group (libsodium): key generation, key
// derivation for one-time output keys, key images, Schnorr signatures and the
// one-time ring signature.
//
// Keys: a secret key is a scalar mod l, its public key s*G. Derivation
// D = 8*(r*P); the key of output i is Hs(D || varint(i))*G + B; the key image of
// a one-time key pair (P, x) is x*Hp(P). Hs is the fast hash reduced mod l, Hp
// the fast hash mapped onto the prime-order subgroup (Elligator 2 then cofactor
// clearing).
//
// Formats: a Signature is c (32 bytes) then r (32 bytes), both reduced scalars.
// A plain signature's challenge is Hs(hash || P || r*G + c*P); a ring
// signature's is Hs(hash || L_0 || R_0 || ... || L_n-1 || R_n-1) with
// L_i = r_i*G + c_i*P_i, R_i = r_i*Hp(P_i) + c_i*I, and must equal the sum of
// the c_i. Varints are LEB128.
//
// Every function is thread-safe. The only state is a bounded memo of ring members'
// decoded points and Hp (KeyPointMemo.h), which never changes a result. Checks and
// the decoys of ring signing run in variable time on public values; whatever
// touches a secret scalar runs in libsodium's constant-time code. Random values come from
// libsodium's generator, which is thread-safe by itself: no function here takes
// `random_lock`, so callers may hold it around any of these calls.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>

#include "crypto/CryptoTypes.h"

namespace Crypto {

// A scalar mod l (little-endian, 32 bytes) and a compressed curve point.
struct EllipticCurveScalar {
  uint8_t data[32];
};
struct EllipticCurvePoint {
  uint8_t data[32];
};

// Process-wide mutex for callers that draw random values as one group (the
// draws themselves are safe without it). Never taken by this library.
extern std::mutex random_lock;

// Fills `out` with `n` cryptographically secure random bytes.
void generate_random_bytes(size_t n, void* out);

// A random value of a trivially copyable type.
template <typename T>
T rand() {
  static_assert(std::is_trivially_copyable<T>::value, "rand<T> needs a plain value type");
  T value;
  generate_random_bytes(sizeof(T), &value);
  return value;
}

// Hs: fast hash of the bytes, reduced mod l.
void hash_to_scalar(const void* data, size_t length, EllipticCurveScalar& result);
// Fast hash of the bytes mapped to a point of the prime-order subgroup.
void hash_to_point(const void* data, size_t length, EllipticCurvePoint& result);
// Hp(key): the point a key image is built on.
void hash_to_ec(const PublicKey& key, EllipticCurvePoint& result);

// A ring member's key as ring checks need it, worked out once by prepare_ring_member:
// whether it may stand in a ring at all (a point of the prime-order subgroup whose Hp is
// not the identity), its point and its Hp. An output's key never changes, so a chain
// keeps one beside each output and spares every ring naming it the decoding, the subgroup
// proof (a multiplication by l) and the hash to a point, which together cost about half
// of what the member's own check does.
struct RingMember {
  PublicKey key;
  bool usable;
  uint8_t keyX[32];  // affine x of the key (its y is the key's own bytes)
  uint8_t hp[96];    // Hp(key), projective X, Y, Z
};

class crypto_ops {
public:
  crypto_ops() = delete;

  // A fresh random key pair; the secret key is a non-zero reduced scalar.
  static void generate_keys(PublicKey& publicKey, SecretKey& secretKey);

  // True when the 32 bytes decode to a point of the curve (of any order).
  static bool check_key(const PublicKey& key);

  // publicKey := s*G. False (and publicKey unchanged) when the secret key is not
  // a reduced scalar.
  static bool secret_key_to_public_key(const SecretKey& secretKey, PublicKey& publicKey);

  // derivation := 8*(secretKey*key). Total: any secret key (reduced first) and
  // any point, including small-order ones such as the all-zero key, give a
  // defined result and true (the identity point when 8*key or the scalar is 0).
  // Only bytes that are no curve point give false, with the derivation set to
  // all zero bytes.
  static bool generate_key_derivation(const PublicKey& key, const SecretKey& secretKey,
                                      KeyDerivation& derivation);

  // Hs(derivation || varint(outputIndex)).
  static void derivation_to_scalar(const KeyDerivation& derivation, size_t outputIndex,
                                   EllipticCurveScalar& result);

  // derivedKey := Hs(D || varint(i))*G + base. False when base is no curve point.
  static bool derive_public_key(const KeyDerivation& derivation, size_t outputIndex, const PublicKey& base,
                                PublicKey& derivedKey);

  // derivedKey := Hs(D || varint(i)) + base (mod l).
  static void derive_secret_key(const KeyDerivation& derivation, size_t outputIndex, const SecretKey& base,
                                SecretKey& derivedKey);

  // The inverse of derive_public_key: base := derivedKey - Hs(D || varint(i))*G.
  static bool underive_public_key(const KeyDerivation& derivation, size_t outputIndex,
                                  const PublicKey& derivedKey, PublicKey& base);

  // Schnorr signature (c, r) of a hash by the owner of (publicKey, secretKey).
  static void generate_signature(const Hash& prefixHash, const PublicKey& publicKey,
                                 const SecretKey& secretKey, Signature& signature);
  // False for unreduced scalars and keys outside the prime-order subgroup.
  static bool check_signature(const Hash& prefixHash, const PublicKey& publicKey, const Signature& signature);

  // image := secretKey * Hp(publicKey).
  static void generate_key_image(const PublicKey& publicKey, const SecretKey& secretKey, KeyImage& image);

  // The one-time ring signature: `signatures` receives ringSize entries (c_i, r_i).
  // secretKey should belong to *ring[secretIndex] and image be its key image. Never
  // fails: a secretIndex outside the ring gives random entries, a wrong key or ring
  // members outside the prime-order subgroup a signature that fails verification.
  static void generate_ring_signature(const Hash& prefixHash, const KeyImage& image,
                                      const PublicKey* const* ring, size_t ringSize,
                                      const SecretKey& secretKey, size_t secretIndex, Signature* signatures);
  // True when the signatures are a ring signature of the hash by the owner of one
  // ring key whose key image is `image`. Refuses key images and ring members
  // outside the prime-order subgroup, unreduced scalars and empty rings.
  static bool check_ring_signature(const Hash& prefixHash, const KeyImage& image,
                                   const PublicKey* const* ring, size_t ringSize,
                                   const Signature* signatures);

  // Works out once what ring checks need of a member's key (see RingMember).
  static void prepare_ring_member(const PublicKey& key, RingMember& member);
  // The same verdict as check_ring_signature over the members' keys, without decoding,
  // proving or hashing any of them again.
  static bool check_ring_signature(const Hash& prefixHash, const KeyImage& image,
                                   const RingMember* const* ring, size_t ringSize,
                                   const Signature* signatures);
};

// The same operations as free functions, for call sites that prefer them.
inline void generate_keys(PublicKey& publicKey, SecretKey& secretKey) {
  crypto_ops::generate_keys(publicKey, secretKey);
}
inline bool check_key(const PublicKey& key) {
  return crypto_ops::check_key(key);
}
inline bool secret_key_to_public_key(const SecretKey& secretKey, PublicKey& publicKey) {
  return crypto_ops::secret_key_to_public_key(secretKey, publicKey);
}
inline bool generate_key_derivation(const PublicKey& key, const SecretKey& secretKey,
                                    KeyDerivation& derivation) {
  return crypto_ops::generate_key_derivation(key, secretKey, derivation);
}
inline void derivation_to_scalar(const KeyDerivation& derivation, size_t outputIndex,
                                 EllipticCurveScalar& result) {
  crypto_ops::derivation_to_scalar(derivation, outputIndex, result);
}
inline bool derive_public_key(const KeyDerivation& derivation, size_t outputIndex, const PublicKey& base,
                              PublicKey& derivedKey) {
  return crypto_ops::derive_public_key(derivation, outputIndex, base, derivedKey);
}
inline void derive_secret_key(const KeyDerivation& derivation, size_t outputIndex, const SecretKey& base,
                              SecretKey& derivedKey) {
  crypto_ops::derive_secret_key(derivation, outputIndex, base, derivedKey);
}
inline bool underive_public_key(const KeyDerivation& derivation, size_t outputIndex,
                                const PublicKey& derivedKey, PublicKey& base) {
  return crypto_ops::underive_public_key(derivation, outputIndex, derivedKey, base);
}
inline void generate_signature(const Hash& prefixHash, const PublicKey& publicKey, const SecretKey& secretKey,
                               Signature& signature) {
  crypto_ops::generate_signature(prefixHash, publicKey, secretKey, signature);
}
inline bool check_signature(const Hash& prefixHash, const PublicKey& publicKey, const Signature& signature) {
  return crypto_ops::check_signature(prefixHash, publicKey, signature);
}
inline void generate_key_image(const PublicKey& publicKey, const SecretKey& secretKey, KeyImage& image) {
  crypto_ops::generate_key_image(publicKey, secretKey, image);
}
inline void generate_ring_signature(const Hash& prefixHash, const KeyImage& image,
                                    const PublicKey* const* ring, size_t ringSize, const SecretKey& secretKey,
                                    size_t secretIndex, Signature* signatures) {
  crypto_ops::generate_ring_signature(prefixHash, image, ring, ringSize, secretKey, secretIndex, signatures);
}
inline bool check_ring_signature(const Hash& prefixHash, const KeyImage& image, const PublicKey* const* ring,
                                 size_t ringSize, const Signature* signatures) {
  return crypto_ops::check_ring_signature(prefixHash, image, ring, ringSize, signatures);
}
inline void prepare_ring_member(const PublicKey& key, RingMember& member) {
  crypto_ops::prepare_ring_member(key, member);
}
inline bool check_ring_signature(const Hash& prefixHash, const KeyImage& image, const RingMember* const* ring,
                                 size_t ringSize, const Signature* signatures) {
  return crypto_ops::check_ring_signature(prefixHash, image, ring, ringSize, signatures);
}

}  // namespace Crypto
