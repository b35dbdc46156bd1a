#include <sodium.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "crypto/Ed25519.h"
#include "crypto/FastHash.h"
#include "crypto/KeyPointMemo.h"
#include "crypto/SecretMul.h"
#include "crypto/crypto.h"

namespace Crypto {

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

// The canonical encodings of y = 1 and y = -1 (x = 0), whatever the sign bit says.
bool hasZeroX(const uint8_t* point) {
  static const uint8_t kYMinusOne[32] = {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
  const bool yPlusOne = std::memcmp(point, kIdentity, 31) == 0 && (point[31] & 0x7f) == 0;
  const bool yMinusOne = std::memcmp(point, kYMinusOne, 31) == 0 && (point[31] & 0x7f) == 0x7f;
  return yPlusOne || yMinusOne;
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

// ---- Points of ring members, memoised -------------------------------------------
// Rings draw their members from the same outputs again and again; decoding and
// validating a key (a full multiplication by l) and hashing it to a point cost about
// as much as the two double-scalar multiplications a member needs. Both depend on
// the key bytes alone, so a bounded direct-mapped memo keeps them.

struct KeyPoints {
  bool valid;          // the key is a point of the prime-order subgroup (not the identity)
  Ed25519::Point key;  // the decoded key when valid
  Ed25519::Point hp;   // Hp(key)
};

class KeyPointMemo {
public:
  static const size_t kSlots = 8192;
  static const size_t kStripes = 64;

  void get(const PublicKey& key, KeyPoints& out) {
    const size_t slot = slotOf(key);
    {
      std::lock_guard<std::mutex> lock(m_locks[slot % kStripes]);
      if (m_slots[slot].used && m_slots[slot].key == key) {
        out = m_slots[slot].points;
        return;
      }
    }
    compute(key, out);
    std::lock_guard<std::mutex> lock(m_locks[slot % kStripes]);
    m_slots[slot].used = true;
    m_slots[slot].key = key;
    m_slots[slot].points = out;
  }

  void clear() {
    for (size_t s = 0; s < kStripes; ++s) {
      std::lock_guard<std::mutex> lock(m_locks[s]);
      for (size_t i = s; i < kSlots; i += kStripes) m_slots[i].used = false;
    }
  }

private:
  struct Slot {
    bool used = false;
    PublicKey key;
    KeyPoints points;
  };

  static size_t slotOf(const PublicKey& key) {
    uint64_t words[4];
    std::memcpy(words, key.data, 32);
    uint64_t h = words[0] ^ (words[1] * 0x9E3779B97F4A7C15ULL) ^ (words[2] * 0xC2B2AE3D27D4EB4FULL) ^
                 (words[3] * 0x165667B19E3779F9ULL);
    h ^= h >> 29;
    return static_cast<size_t>(h % kSlots);
  }

  static void compute(const PublicKey& key, KeyPoints& out) {
    out.valid = Ed25519::decodeValid(key.data, out.key);
    // Hp without its encoding: the same point as hashToEc gives, in half the time.
    Hash h = fastHash(key.data, 32);
    Ed25519::fromUniform(h.data, out.hp);
  }

  std::unique_ptr<Slot[]> m_slots{new Slot[kSlots]};
  std::array<std::mutex, kStripes> m_locks;
};

KeyPointMemo& keyPointMemo() {
  static KeyPointMemo memo;
  return memo;
}

}  // namespace

void clearKeyPointMemo() {
  keyPointMemo().clear();
}

void hash_to_scalar(const void* data, size_t length, EllipticCurveScalar& result) {
  hashScalar(data, length, result.data);
}

void hash_to_point(const void* data, size_t length, EllipticCurvePoint& result) {
  Hash h = fastHash(data, length);
  crypto_core_ed25519_from_uniform(result.data, h.data);
}

void hash_to_ec(const PublicKey& key, EllipticCurvePoint& result) {
  hashToEc(key.data, result.data);
}

void crypto_ops::generate_keys(PublicKey& publicKey, SecretKey& secretKey) {
  do {
    randomScalar(secretKey.data);
  } while (sodium_is_zero(secretKey.data, 32));
  mulBase(secretKey.data, publicKey.data);
}

bool crypto_ops::check_key(const PublicKey& key) {
  // Adding the identity decodes the point and checks that it lies on the curve.
  Bytes32 sum;
  return add(key.data, kIdentity, sum);
}

bool crypto_ops::secret_key_to_public_key(const SecretKey& secretKey, PublicKey& publicKey) {
  if (!isReduced(secretKey.data)) {
    return false;
  }
  mulBase(secretKey.data, publicKey.data);
  return true;
}

bool crypto_ops::generate_key_derivation(const PublicKey& key, const SecretKey& secretKey,
                                         KeyDerivation& derivation) {
  // 8*(a*R) with a = the secret mod l, for every encoding a point decoding takes
  // (non-canonical y reduced, the sign of x = 0 ignored); no point: zeros and false.
  // What the key is gets settled on its public bytes first; the product with the
  // secret is libdecaf's alone.
  const uint8_t* point = key.data;
  Bytes32 canonical;
  if (!Ed25519::isCanonical(point)) {
    Ed25519::Point p;
    if (!Ed25519::decode(point, p)) {
      std::memset(derivation.data, 0, 32);
      return false;
    }
    Ed25519::encode(p, canonical);
    point = canonical;
  }
  if (hasZeroX(point)) {
    // The identity or the point of order 2 (libdecaf takes neither): 8*a*R = O.
    setIdentity(derivation.data);
    return true;
  }
  if (SecretMul::mulEightTimes(point, secretKey.data, derivation.data)) {
    return true;
  }
  // libdecaf refuses the other canonical encodings only when they are no point.
  Ed25519::Point p;
  if (!Ed25519::decode(point, p)) {
    std::memset(derivation.data, 0, 32);
    return false;
  }
  // Not reached with the libdecaf we test against; should another build refuse a
  // point, the result still comes from constant-time code: 8*R lies in the
  // prime-order subgroup, which libsodium's multiplication needs.
  Bytes32 p2, p4, p8, r;
  if (!add(point, point, p2) || !add(p2, p2, p4) || !add(p4, p4, p8)) {
    std::memset(derivation.data, 0, 32);
    return false;
  }
  reduce32(secretKey.data, r);
  if (std::memcmp(p8, kIdentity, 32) == 0 || !mulSubgroup(r, p8, derivation.data)) {
    setIdentity(derivation.data);
  }
  sodium_memzero(r, sizeof(r));
  return true;
}

void crypto_ops::derivation_to_scalar(const KeyDerivation& derivation, size_t outputIndex,
                                      EllipticCurveScalar& result) {
  derivationScalar(derivation, outputIndex, result.data);
}

bool crypto_ops::derive_public_key(const KeyDerivation& derivation, size_t outputIndex, const PublicKey& base,
                                   PublicKey& derivedKey) {
  Bytes32 scalar, point;
  derivationScalar(derivation, outputIndex, scalar);
  mulBase(scalar, point);
  return add(point, base.data, derivedKey.data);
}

void crypto_ops::derive_secret_key(const KeyDerivation& derivation, size_t outputIndex, const SecretKey& base,
                                   SecretKey& derivedKey) {
  Bytes32 scalar, b;
  derivationScalar(derivation, outputIndex, scalar);
  // libsodium's scalar addition needs operands below 2^255: reduce the base first.
  reduce32(base.data, b);
  crypto_core_ed25519_scalar_add(derivedKey.data, scalar, b);
  sodium_memzero(b, sizeof(b));
}

bool crypto_ops::underive_public_key(const KeyDerivation& derivation, size_t outputIndex,
                                     const PublicKey& derivedKey, PublicKey& base) {
  Bytes32 scalar, point;
  derivationScalar(derivation, outputIndex, scalar);
  mulBase(scalar, point);
  return crypto_core_ed25519_sub(base.data, derivedKey.data, point) == 0;
}

void crypto_ops::generate_signature(const Hash& prefixHash, const PublicKey& publicKey,
                                    const SecretKey& secretKey, Signature& signature) {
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

bool crypto_ops::check_signature(const Hash& prefixHash, const PublicKey& publicKey,
                                 const Signature& signature) {
  const uint8_t* c = signature.data;
  const uint8_t* r = signature.data + 32;
  Ed25519::Point key;
  if (!isReduced(c) || !isReduced(r) || !Ed25519::decodeValid(publicKey.data, key)) {
    return false;
  }
  // All public: r*G + c*P in variable time.
  Ed25519::OddMultiples keyTable;
  Ed25519::oddMultiples(key, keyTable);
  Ed25519::Point sum;
  Ed25519::mulAddBase(c, keyTable, r, sum);
  Bytes32 commitment, expected;
  Ed25519::encode(sum, commitment);
  signatureChallenge(prefixHash, publicKey, commitment, expected);
  return sodium_memcmp(expected, c, 32) == 0;
}

void crypto_ops::generate_key_image(const PublicKey& publicKey, const SecretKey& secretKey, KeyImage& image) {
  Bytes32 hp, x;
  hashToEc(publicKey.data, hp);
  reduce32(secretKey.data, x);
  if (!mulSubgroup(x, hp, image.data)) {
    // Hp is the identity only with negligible probability; keep the result defined.
    setIdentity(image.data);
  }
  sodium_memzero(x, sizeof(x));
}

void crypto_ops::generate_ring_signature(const Hash& prefixHash, const KeyImage& image,
                                         const PublicKey* const* ring, size_t ringSize,
                                         const SecretKey& secretKey, size_t secretIndex,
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
  // A member or image outside the subgroup contributes the identity: the signature
  // then simply fails to verify.
  Ed25519::Point imagePoint;
  const bool imageValid = Ed25519::decodeValid(image.data, imagePoint);
  Ed25519::OddMultiples imageTable;
  if (imageValid) {
    Ed25519::oddMultiples(imagePoint, imageTable);
  }
  // Hashed buffer: prefix hash, then (L_i, R_i) for every member. The decoys' pairs
  // come from public values (their c_i, r_i are published) in variable time; the
  // real member's from the secret nonce, in libsodium.
  std::vector<uint8_t> buffer(32 + 64 * ringSize);
  std::memcpy(buffer.data(), prefixHash.data, 32);
  std::vector<Ed25519::Point> points(2 * ringSize);
  Bytes32 sum = {0};
  Bytes32 k;
  Bytes32 secretPair[2];
  for (size_t i = 0; i < ringSize; ++i) {
    KeyPoints member;
    keyPointMemo().get(*ring[i], member);
    if (i == secretIndex) {
      randomScalar(k);
      mulBase(k, secretPair[0]);
      Bytes32 hp;
      Ed25519::encode(member.hp, hp);
      if (!mulSubgroup(k, hp, secretPair[1])) {
        setIdentity(secretPair[1]);
      }
      Ed25519::identity(points[2 * i]);
      Ed25519::identity(points[2 * i + 1]);
      continue;
    }
    uint8_t* c = signatures[i].data;
    uint8_t* r = signatures[i].data + 32;
    randomScalar(c);
    randomScalar(r);
    if (member.valid) {
      Ed25519::OddMultiples keyTable;
      Ed25519::oddMultiples(member.key, keyTable);
      Ed25519::mulAddBase(c, keyTable, r, points[2 * i]);
    } else {
      Ed25519::mulBase(r, points[2 * i]);
    }
    Ed25519::OddMultiples hpTable;
    Ed25519::oddMultiples(member.hp, hpTable);
    if (imageValid) {
      Ed25519::mulAdd(r, hpTable, c, imageTable, points[2 * i + 1]);
    } else {
      Ed25519::mul(r, hpTable, points[2 * i + 1]);
    }
    crypto_core_ed25519_scalar_add(sum, sum, c);
  }
  Ed25519::encodeBatch(points.data(), points.size(), buffer.data() + 32);
  std::memcpy(buffer.data() + 32 + 64 * secretIndex, secretPair[0], 32);
  std::memcpy(buffer.data() + 64 + 64 * secretIndex, secretPair[1], 32);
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

namespace {

// The check over whatever gives each member's points: member(i, points) fills them in.
template <typename Members>
bool checkRingSignature(const Hash& prefixHash, const KeyImage& image, size_t ringSize,
                        const Signature* signatures, Members member) {
  // The image must lie in the prime-order subgroup: an image shifted by a
  // small-order point would let one output be spent under several images.
  Ed25519::Point imagePoint;
  if (ringSize == 0 || !Ed25519::decodeValid(image.data, imagePoint)) {
    return false;
  }
  for (size_t i = 0; i < ringSize; ++i) {
    if (!isReduced(signatures[i].data) || !isReduced(signatures[i].data + 32)) {
      return false;
    }
  }
  Ed25519::OddMultiples imageTable;
  Ed25519::oddMultiples(imagePoint, imageTable);
  // Everything here is public: L_i = r_i*G + c_i*P_i and R_i = r_i*Hp(P_i) + c_i*I
  // in variable time, all encoded with one inversion.
  std::vector<Ed25519::Point> points(2 * ringSize);
  Bytes32 sum = {0};
  for (size_t i = 0; i < ringSize; ++i) {
    const uint8_t* c = signatures[i].data;
    const uint8_t* r = signatures[i].data + 32;
    KeyPoints points_i;
    // Members outside the subgroup are refused, and so is an Hp that is the
    // identity (which no multiplication by libsodium accepts).
    if (!member(i, points_i)) {
      return false;
    }
    Ed25519::OddMultiples keyTable, hpTable;
    Ed25519::oddMultiples(points_i.key, keyTable);
    Ed25519::oddMultiples(points_i.hp, hpTable);
    Ed25519::mulAddBase(c, keyTable, r, points[2 * i]);
    Ed25519::mulAdd(r, hpTable, c, imageTable, points[2 * i + 1]);
    crypto_core_ed25519_scalar_add(sum, sum, c);
  }
  std::vector<uint8_t> buffer(32 + 64 * ringSize);
  std::memcpy(buffer.data(), prefixHash.data, 32);
  Ed25519::encodeBatch(points.data(), points.size(), buffer.data() + 32);
  Bytes32 h;
  hashScalar(buffer.data(), buffer.size(), h);
  return sodium_memcmp(h, sum, 32) == 0;
}

}  // namespace

bool crypto_ops::check_ring_signature(const Hash& prefixHash, const KeyImage& image,
                                      const PublicKey* const* ring, size_t ringSize,
                                      const Signature* signatures) {
  return checkRingSignature(prefixHash, image, ringSize, signatures, [ring](size_t i, KeyPoints& points) {
    keyPointMemo().get(*ring[i], points);
    return points.valid && !Ed25519::isIdentity(points.hp);
  });
}

void crypto_ops::prepare_ring_member(const PublicKey& key, RingMember& member) {
  member.key = key;
  Ed25519::Point point, hp;
  member.usable = Ed25519::decodeValid(key.data, point);
  // Hp without its encoding: the same point as hashToEc gives.
  Hash h = fastHash(key.data, 32);
  Ed25519::fromUniform(h.data, hp);
  member.usable = member.usable && !Ed25519::isIdentity(hp);
  if (!member.usable) {
    std::memset(member.keyX, 0, sizeof(member.keyX));
    std::memset(member.hp, 0, sizeof(member.hp));
    return;
  }
  Ed25519::affineX(point, member.keyX);
  Ed25519::toProjective(hp, member.hp);
}

bool crypto_ops::check_ring_signature(const Hash& prefixHash, const KeyImage& image,
                                      const RingMember* const* ring, size_t ringSize,
                                      const Signature* signatures) {
  return checkRingSignature(prefixHash, image, ringSize, signatures, [ring](size_t i, KeyPoints& points) {
    const RingMember& member = *ring[i];
    if (!member.usable) {
      return false;
    }
    // A usable key is a canonical encoding: its bytes are y with x's sign on top.
    uint8_t y[32];
    std::memcpy(y, member.key.data, 32);
    y[31] &= 0x7f;
    Ed25519::fromAffine(member.keyX, y, points.key);
    Ed25519::fromProjective(member.hp, points.hp);
    return true;
  });
}

}  // namespace Crypto
