// The key operations over our own variable-time curve arithmetic against the
// libsodium-only reference (crypto-reference): random inputs per operation, mixed
// with the edge points and scalars, must give the same bytes and the same refusals.
// Randomness comes from a deterministic per-thread source reseeded for every input,
// so both sides of a signing draw the same nonces and every failure names its input.
//
// QUORVEL_DIFFERENTIAL_INPUTS sets the inputs per operation (20,000 in the unit
// program, 2,000 in its sanitizer builds, 1,000,000 in the long one, which is built with
// QUORVEL_DIFFERENTIAL_LONG: its suite is DifferentialMillion and it leaves the edge cases to the unit
// program), QUORVEL_DIFFERENTIAL_THREADS the workers. The environment variable QUORVEL_DIFFERENTIAL_INPUTS
// overrides the count.

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crypto-reference/ReferenceOps.h"
#include "crypto/Ed25519.h"
#include "crypto/KeyPointMemo.h"
#include "crypto/crypto.h"

#ifndef QUORVEL_DIFFERENTIAL_INPUTS
#define QUORVEL_DIFFERENTIAL_INPUTS 20000
#endif
#ifdef QUORVEL_DIFFERENTIAL_LONG
#define DIFFERENTIAL_SUITE DifferentialMillion
#else
#define DIFFERENTIAL_SUITE Differential
#endif
#ifndef QUORVEL_DIFFERENTIAL_THREADS
#define QUORVEL_DIFFERENTIAL_THREADS 4
#endif

using namespace Crypto;

namespace {

// The environment variable of the same name overrides the count (short sanitizer runs).
size_t inputsPerOperation() {
  const char* text = std::getenv("QUORVEL_DIFFERENTIAL_INPUTS");
  long long n = text ? std::atoll(text) : 0;
  return n > 0 ? static_cast<size_t>(n) : static_cast<size_t>(QUORVEL_DIFFERENTIAL_INPUTS);
}

const size_t kInputs = inputsPerOperation();

// ---- Deterministic random source (splitmix64), installed before libsodium starts.
thread_local uint64_t rngState = 1;

uint64_t nextRandom() {
  uint64_t z = (rngState += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

void reseed(uint64_t test, uint64_t input) {
  rngState = test * 0x632BE59BD9B4E019ULL ^ (input * 0x9E3779B97F4A7C15ULL + 0x5851F42D4C957F2DULL);
}

const char* rngName() {
  return "differential";
}
uint32_t rngWord() {
  return static_cast<uint32_t>(nextRandom());
}
void rngBuffer(void* const out, const size_t size) {
  uint8_t* p = static_cast<uint8_t*>(out);
  for (size_t i = 0; i < size; i += 8) {
    uint64_t v = nextRandom();
    std::memcpy(p + i, &v, std::min<size_t>(8, size - i));
  }
}
randombytes_implementation deterministicSource = {rngName, rngWord, nullptr, nullptr, rngBuffer, nullptr};
const bool sourceInstalled = [] {
  randombytes_set_implementation(&deterministicSource);
  return sodium_init() >= 0;
}();

unsigned pick(unsigned n) {
  return static_cast<unsigned>(nextRandom() % n);
}

typedef std::array<uint8_t, 32> Bytes;

Bytes fromHex(const char* hex) {
  Bytes b{};
  for (size_t i = 0; i < 32; ++i) {
    unsigned v;
    sscanf(hex + 2 * i, "%2x", &v);
    b[i] = static_cast<uint8_t>(v);
  }
  return b;
}

// ---- Edge values.
const Bytes kOrder = fromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

Bytes orderPlus(int delta) {  // l + delta for small |delta|
  Bytes b = kOrder;
  int carry = delta;
  for (size_t i = 0; i < 32 && carry != 0; ++i) {
    int v = b[i] + carry;
    b[i] = static_cast<uint8_t>(v & 0xff);
    carry = v >> 8;  // arithmetic shift: -1 on borrow
  }
  return b;
}

Bytes smallScalar(uint8_t v) {
  Bytes b{};
  b[0] = v;
  return b;
}

// k*l + delta (k < 16): multiples of the order as 32 bytes.
Bytes orderTimes(unsigned k, int delta) {
  Bytes b{};
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    unsigned v = kOrder[i] * k + carry;
    b[i] = static_cast<uint8_t>(v & 0xff);
    carry = v >> 8;
  }
  int borrow = delta;
  for (size_t i = 0; i < 32 && borrow != 0; ++i) {
    int v = b[i] + borrow;
    b[i] = static_cast<uint8_t>(v & 0xff);
    borrow = v >> 8;
  }
  return b;
}

// Scalars: 0, 1, 2, l-2, l-1 (reduced) and l, l+1, 2^252, 2^255 - 1 (not); then
// what only secret keys meet (any 32 bytes, reduced first): 2l, 8l - 1, 8l, 15l + 1,
// 2^255 and 2^256 - 1.
std::vector<Bytes> edgeScalars() {
  Bytes top{};
  top[31] = 0x10;
  Bytes ones;
  ones.fill(0xff);
  ones[31] = 0x7f;
  Bytes bit255{};
  bit255[31] = 0x80;
  Bytes allOnes;
  allOnes.fill(0xff);
  return {smallScalar(0),    smallScalar(1),     smallScalar(2),      orderPlus(-2),
          orderPlus(-1),     orderPlus(0),       orderPlus(1),        top,
          ones,              orderTimes(2, 0),   orderTimes(8, -1),   orderTimes(8, 0),
          orderTimes(15, 1), bit255,             allOnes};
}

// The eight points of small order as encoded, plus the encodings libsodium's
// decoding also accepts for some of them (sign bit on x = 0).
std::vector<Bytes> smallOrderPoints() {
  return {
      fromHex("0100000000000000000000000000000000000000000000000000000000000000"),  // identity
      fromHex("0100000000000000000000000000000000000000000000000000000000000080"),  // identity, "-0"
      fromHex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // order 2
      fromHex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"),  // order 2, "-0"
      fromHex("0000000000000000000000000000000000000000000000000000000000000000"),  // order 4
      fromHex("0000000000000000000000000000000000000000000000000000000000000080"),  // order 4
      fromHex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),  // order 8
      fromHex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"),  // order 8
      fromHex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),  // order 8
      fromHex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"),  // order 8
  };
}

// y = p + k: non-canonical encodings of y = k (k = 0 and 1 are small-order points).
Bytes nonCanonical(uint8_t k, bool sign) {
  Bytes b;
  b.fill(0xff);
  b[0] = static_cast<uint8_t>(0xed + k);
  b[31] = sign ? 0xff : 0x7f;
  return b;
}

Bytes randomReduced() {
  Bytes s;
  crypto_core_ed25519_scalar_random(s.data());
  return s;
}

// A scalar: mostly random reduced, sometimes an edge value.
Bytes randomScalarInput(bool reducedOnly) {
  if (pick(8) != 0) return randomReduced();
  std::vector<Bytes> edges = edgeScalars();
  if (reducedOnly) edges.resize(5);
  return edges[pick(static_cast<unsigned>(edges.size()))];
}

Bytes validPoint() {
  Bytes s = randomReduced(), p;
  if (crypto_scalarmult_ed25519_base_noclamp(p.data(), s.data()) != 0) p = smallOrderPoints()[0];
  return p;
}

Bytes plus(const Bytes& a, const Bytes& b) {
  Bytes out;
  EXPECT_EQ(0, crypto_core_ed25519_add(out.data(), a.data(), b.data()));
  return out;
}

// A point encoding of any kind: valid, with a torsion part, small order, negated,
// non-canonical, or random bytes (about half of which are no point).
Bytes randomPointInput() {
  switch (pick(12)) {
    case 0: {
      std::vector<Bytes> small = smallOrderPoints();
      return small[pick(static_cast<unsigned>(small.size()))];
    }
    case 1: {
      std::vector<Bytes> small = smallOrderPoints();
      return plus(validPoint(), small[2 + pick(static_cast<unsigned>(small.size() - 2))]);
    }
    case 2:
      return nonCanonical(static_cast<uint8_t>(pick(19)), pick(2) != 0);
    case 3: {
      Bytes b;
      rngBuffer(b.data(), 32);
      return b;
    }
    case 4: {
      Bytes p = validPoint();
      p[31] ^= 0x80;  // -P: still valid
      return p;
    }
    default:
      return validPoint();
  }
}

PublicKey asKey(const Bytes& b) {
  PublicKey k;
  std::memcpy(k.data, b.data(), 32);
  return k;
}

// Runs body(i) for every input on the worker threads, each input under its own seed.
template <typename Body>
void forEachInput(uint64_t test, size_t inputs, Body body) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  const unsigned threads =
      std::max(1u, std::min<unsigned>(QUORVEL_DIFFERENTIAL_THREADS, std::thread::hardware_concurrency()));
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < inputs; i = next++) {
        reseed(test, i);
        body(i);
      }
    });
  }
  for (auto& w : workers) w.join();
}

// ---- Arithmetic against libsodium directly.

Bytes sodiumMulOrIdentity(const Bytes& scalar, const Bytes& point) {
  Bytes out;
  if (crypto_scalarmult_ed25519_noclamp(out.data(), scalar.data(), point.data()) != 0) {
    out = smallOrderPoints()[0];
  }
  return out;
}

Bytes sodiumBaseOrIdentity(const Bytes& scalar) {
  Bytes out;
  if (crypto_scalarmult_ed25519_base_noclamp(out.data(), scalar.data()) != 0) out = smallOrderPoints()[0];
  return out;
}

void checkPointDecoding(const Bytes& s, size_t input) {
  Ed25519::Point p;
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(s.data()) == 1, Ed25519::decodeValid(s.data(), p))
      << "input " << input;
  Bytes viaSodium, ours;
  const Bytes identity = smallOrderPoints()[0];
  bool decodes = crypto_core_ed25519_add(viaSodium.data(), s.data(), identity.data()) == 0;
  ASSERT_EQ(decodes, Ed25519::decode(s.data(), p)) << "input " << input;
  if (!decodes) return;
  Ed25519::encode(p, ours.data());
  EXPECT_EQ(viaSodium, ours) << "re-encoding, input " << input;
  Ed25519::Point twice;
  Ed25519::add(p, p, twice);
  Ed25519::encode(twice, ours.data());
  ASSERT_EQ(0, crypto_core_ed25519_add(viaSodium.data(), s.data(), s.data()));
  EXPECT_EQ(viaSodium, ours) << "doubling, input " << input;
}

void checkMultiplications(const Bytes& a, const Bytes& b, const Bytes& P, const Bytes& Q, size_t input) {
  Ed25519::Point p, q, out;
  ASSERT_TRUE(Ed25519::decodeValid(P.data(), p));
  ASSERT_TRUE(Ed25519::decodeValid(Q.data(), q));
  Ed25519::OddMultiples tp, tq;
  Ed25519::oddMultiples(p, tp);
  Ed25519::oddMultiples(q, tq);
  Bytes ours, expected;

  expected = plus(sodiumMulOrIdentity(a, P), sodiumBaseOrIdentity(b));
  Ed25519::mulAddBase(a.data(), tp, b.data(), out);
  Ed25519::encode(out, ours.data());
  EXPECT_EQ(expected, ours) << "a*P + b*G, input " << input;

  expected = plus(sodiumMulOrIdentity(a, P), sodiumMulOrIdentity(b, Q));
  Ed25519::mulAdd(a.data(), tp, b.data(), tq, out);
  Ed25519::encode(out, ours.data());
  EXPECT_EQ(expected, ours) << "a*P + b*Q, input " << input;

  expected = sodiumBaseOrIdentity(b);
  Ed25519::mulBase(b.data(), out);
  Ed25519::encode(out, ours.data());
  EXPECT_EQ(expected, ours) << "b*G, input " << input;
}

// ---- Whole operations against the reference.

void checkPlainSignature(const Hash& h, const PublicKey& key, const Signature& sig, size_t input) {
  EXPECT_EQ(Reference::check_signature(h, key, sig), crypto_ops::check_signature(h, key, sig))
      << "input " << input;
}

Signature withScalars(const Bytes& c, const Bytes& r) {
  Signature s;
  std::memcpy(s.data, c.data(), 32);
  std::memcpy(s.data + 32, r.data(), 32);
  return s;
}

struct RingCase {
  std::vector<PublicKey> keys;
  std::vector<SecretKey> secrets;
  std::vector<const PublicKey*> pointers;
  size_t real = 0;
  KeyImage image;
  Hash hash;
};

// A ring of 1..3 members, now and then with a member of another kind and an image
// that is not the real one's.
RingCase randomRing() {
  RingCase ring;
  const size_t n = 1 + pick(3);
  ring.keys.resize(n);
  ring.secrets.resize(n);
  for (size_t i = 0; i < n; ++i) generate_keys(ring.keys[i], ring.secrets[i]);
  ring.real = pick(static_cast<unsigned>(n));
  if (pick(4) == 0) {
    size_t odd = pick(static_cast<unsigned>(n));
    ring.keys[odd] = asKey(randomPointInput());
  }
  generate_key_image(ring.keys[ring.real], ring.secrets[ring.real], ring.image);
  if (pick(6) == 0) {
    Bytes other = randomPointInput();
    std::memcpy(ring.image.data, other.data(), 32);
  }
  ring.hash = rand<Hash>();
  for (auto& k : ring.keys) ring.pointers.push_back(&k);
  return ring;
}

// Signs with both sides from the same random state; the signatures must match.
std::vector<Signature> signBoth(const RingCase& ring, size_t secretIndex, uint64_t test, size_t input) {
  const size_t n = ring.keys.size();
  std::vector<Signature> expected(n), ours(n);
  const SecretKey& secret = ring.secrets[std::min(ring.real, n - 1)];
  reseed(test + 1000, input);
  Reference::generate_ring_signature(ring.hash, ring.image, ring.pointers.data(), n, secret, secretIndex,
                                     expected.data());
  reseed(test + 1000, input);
  crypto_ops::generate_ring_signature(ring.hash, ring.image, ring.pointers.data(), n, secret, secretIndex,
                                      ours.data());
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(expected[i], ours[i]) << "member " << i << ", input " << input;
  }
  return ours;
}

// Over the members' keys and over members prepared once, as a chain keeps them.
void checkRing(const RingCase& ring, const std::vector<Signature>& sigs, size_t input) {
  const size_t n = ring.keys.size();
  const bool expected =
      Reference::check_ring_signature(ring.hash, ring.image, ring.pointers.data(), n, sigs.data());
  EXPECT_EQ(expected, crypto_ops::check_ring_signature(ring.hash, ring.image, ring.pointers.data(), n, sigs.data()))
      << "input " << input;
  std::vector<RingMember> members(n);
  std::vector<const RingMember*> prepared;
  for (size_t i = 0; i < n; ++i) {
    crypto_ops::prepare_ring_member(ring.keys[i], members[i]);
    prepared.push_back(&members[i]);
  }
  EXPECT_EQ(expected, crypto_ops::check_ring_signature(ring.hash, ring.image, prepared.data(), n, sigs.data()))
      << "input " << input << ", members prepared";
}

void tamper(std::vector<Signature>& sigs) {
  Signature& s = sigs[pick(static_cast<unsigned>(sigs.size()))];
  switch (pick(3)) {
    case 0:
      s.data[pick(64)] ^= static_cast<uint8_t>(1u << pick(8));
      break;
    case 1: {
      std::vector<Bytes> edges = edgeScalars();
      std::memcpy(s.data + 32 * pick(2), edges[pick(static_cast<unsigned>(edges.size()))].data(), 32);
      break;
    }
    default: {
      Bytes c = randomReduced();
      std::memcpy(s.data, c.data(), 32);
    }
  }
}

void checkDerivations(const Bytes& point, const Bytes& secretBytes, size_t index, size_t input) {
  PublicKey key = asKey(point);
  SecretKey secret;
  std::memcpy(secret.data, secretBytes.data(), 32);
  KeyDerivation expected, ours;
  std::memset(expected.data, 0x55, 32);
  std::memset(ours.data, 0x55, 32);
  bool expectedOk = Reference::generate_key_derivation(key, secret, expected);
  EXPECT_EQ(expectedOk, crypto_ops::generate_key_derivation(key, secret, ours)) << "input " << input;
  EXPECT_EQ(expected, ours) << "derivation, input " << input;

  PublicKey base = asKey(randomPointInput()), expectedKey{}, ourKey{};
  EXPECT_EQ(Reference::derive_public_key(ours, index, base, expectedKey),
            crypto_ops::derive_public_key(ours, index, base, ourKey))
      << "input " << input;
  EXPECT_EQ(expectedKey, ourKey) << "derived key, input " << input;
  PublicKey expectedBase{}, ourBase{};
  EXPECT_EQ(Reference::underive_public_key(ours, index, base, expectedBase),
            crypto_ops::underive_public_key(ours, index, base, ourBase))
      << "input " << input;
  EXPECT_EQ(expectedBase, ourBase) << "underived key, input " << input;
}

}  // namespace

#ifndef QUORVEL_DIFFERENTIAL_LONG
// ---- Edge points and scalars, every combination.

class DifferentialEdges : public ::testing::Test {
protected:
  std::vector<Bytes> points() {
    std::vector<Bytes> all = smallOrderPoints();
    Bytes valid = validPoint();
    all.push_back(valid);
    Bytes negated = valid;
    negated[31] ^= 0x80;
    all.push_back(negated);
    for (const Bytes& t : smallOrderPoints()) all.push_back(plus(valid, t));  // torsion parts
    for (uint8_t k = 0; k < 19; ++k) {
      all.push_back(nonCanonical(k, false));
      all.push_back(nonCanonical(k, true));
    }
    Bytes notAPoint{};
    do {
      rngBuffer(notAPoint.data(), 32);
    } while (crypto_core_ed25519_add(Bytes{}.data(), notAPoint.data(), notAPoint.data()) == 0);
    all.push_back(notAPoint);
    return all;
  }
};

TEST_F(DifferentialEdges, decodingAndValidationOfEveryEdgePoint) {
  reseed(1, 0);
  size_t n = 0;
  for (const Bytes& p : points()) checkPointDecoding(p, n++);
}

TEST_F(DifferentialEdges, multiplicationsWithEdgeScalars) {
  reseed(2, 0);
  const std::vector<Bytes> scalars = edgeScalars();
  const Bytes P = validPoint(), Q = validPoint();
  size_t n = 0;
  for (size_t i = 0; i < 6; ++i) {  // the reduced ones and l itself
    for (size_t j = 0; j < 6; ++j) checkMultiplications(scalars[i], scalars[j], P, Q, n++);
  }
}

TEST_F(DifferentialEdges, signaturesDerivationsAndRingsOverEdgeInputs) {
  reseed(3, 0);
  const std::vector<Bytes> scalars = edgeScalars();
  const std::vector<Bytes> edgePoints = points();
  const Hash h = rand<Hash>();
  PublicKey validKey;
  SecretKey validSecret;
  generate_keys(validKey, validSecret);
  KeyImage validImage;
  generate_key_image(validKey, validSecret, validImage);
  size_t n = 0;
  for (const Bytes& p : edgePoints) {
    const PublicKey key = asKey(p);
    for (const Bytes& c : scalars) {
      for (const Bytes& r : scalars) checkPlainSignature(h, key, withScalars(c, r), n++);
      checkDerivations(p, c, n % 300, n);
      ++n;
    }
    // Rings with the edge point as a member, and with it as the key image.
    RingCase ring;
    ring.keys = {validKey, key};
    ring.secrets = {validSecret, validSecret};
    ring.pointers = {&ring.keys[0], &ring.keys[1]};
    ring.real = 0;
    ring.hash = h;
    for (int asImage = 0; asImage < 2; ++asImage) {
      ring.image = validImage;
      if (asImage) std::memcpy(ring.image.data, p.data(), 32);
      for (size_t secretIndex : {size_t(0), size_t(1)}) {
        std::vector<Signature> sigs = signBoth(ring, secretIndex, 3, n);
        checkRing(ring, sigs, n++);
        for (const Bytes& c : scalars) {
          std::vector<Signature> edged = sigs;
          std::memcpy(edged[1].data, c.data(), 32);
          checkRing(ring, edged, n++);
          edged = sigs;
          std::memcpy(edged[0].data + 32, c.data(), 32);
          checkRing(ring, edged, n++);
        }
      }
    }
  }
}

#endif

// ---- Random inputs, kInputs per operation.

TEST(DIFFERENTIAL_SUITE, pointDecodingAndValidation) {
  forEachInput(10, kInputs, [](size_t i) { checkPointDecoding(randomPointInput(), i); });
}

TEST(DIFFERENTIAL_SUITE, hashToPoint) {
  forEachInput(16, kInputs, [](size_t i) {
    Bytes r, expected, ours;
    rngBuffer(r.data(), 32);
    if (i < 512) {  // small values, with and without the sign bit
      r.fill(0);
      r[0] = static_cast<uint8_t>(i);
      r[31] = i & 0x100 ? 0x80 : 0;
    }
    crypto_core_ed25519_from_uniform(expected.data(), r.data());
    Ed25519::Point p;
    Ed25519::fromUniform(r.data(), p);
    Ed25519::encode(p, ours.data());
    EXPECT_EQ(expected, ours) << "input " << i;
  });
}

TEST(DIFFERENTIAL_SUITE, doubleScalarMultiplications) {
  forEachInput(11, kInputs, [](size_t i) {
    checkMultiplications(randomScalarInput(true), randomScalarInput(true), validPoint(), validPoint(), i);
  });
}

TEST(DIFFERENTIAL_SUITE, plainSignatureChecks) {
  forEachInput(12, kInputs, [](size_t i) {
    PublicKey key;
    SecretKey secret;
    generate_keys(key, secret);
    Hash h = rand<Hash>();
    Signature sig;
    Reference::generate_signature(h, key, secret, sig);
    switch (pick(4)) {
      case 0:
        key = asKey(randomPointInput());
        break;
      case 1:
        sig = withScalars(randomScalarInput(false), randomScalarInput(false));
        break;
      case 2:
        sig.data[pick(64)] ^= static_cast<uint8_t>(1u << pick(8));
        break;
      default:
        break;
    }
    checkPlainSignature(h, key, sig, i);
  });
}

TEST(DIFFERENTIAL_SUITE, ringSignatureChecks) {
  forEachInput(13, kInputs, [](size_t i) {
    RingCase ring = randomRing();
    // Signed on our side: signing is compared with the reference below.
    std::vector<Signature> sigs(ring.keys.size());
    crypto_ops::generate_ring_signature(ring.hash, ring.image, ring.pointers.data(), ring.keys.size(),
                                        ring.secrets[ring.real], ring.real, sigs.data());
    if (pick(2) == 0) tamper(sigs);
    if (pick(64) == 0) clearKeyPointMemo();
    checkRing(ring, sigs, i);
  });
}

TEST(DIFFERENTIAL_SUITE, ringSignatureSigning) {
  forEachInput(14, kInputs, [](size_t i) {
    RingCase ring = randomRing();
    size_t secretIndex = pick(16) == 0 ? ring.keys.size() : ring.real;
    signBoth(ring, secretIndex, 14, i);
  });
}

TEST(DIFFERENTIAL_SUITE, keyDerivations) {
  forEachInput(15, kInputs, [](size_t i) {
    Bytes secret;
    if (pick(8) == 0) {
      rngBuffer(secret.data(), 32);  // secret keys are reduced first: any bytes
    } else {
      secret = randomScalarInput(false);
    }
    size_t index = pick(4) == 0 ? static_cast<size_t>(nextRandom()) : pick(300);
    checkDerivations(randomPointInput(), secret, index, i);
  });
}
