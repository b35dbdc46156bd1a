/*
 * Exercises the key, derivation, key image and signature functions with fresh random keys, using
 * libsodium as an independent judge of curve membership and point addition. Honest inputs must
 * agree between the two ways of computing the same value, such as sender and receiver or secret
 * and public side. Refusals are provoked by flipping single bits, by adding the group order l to a
 * scalar and by using points of small order. The ring cases sign once per chosen position and then
 * change one ingredient at a time, so that each refusal has a single cause.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "crypto/crypto.h"

using namespace Crypto;

namespace {

struct Pair {
  PublicKey pub;
  SecretKey sec;
};

Pair newPair() {
  Pair p;
  generate_keys(p.pub, p.sec);
  return p;
}

Hash randomHash() {
  return rand<Hash>();
}

// Small-order points: adding one to a key image leaves the prime-order subgroup.
PublicKey orderFourPoint() {
  // Zero bytes encode y = 0, and the curve equation then gives x^2 = -1. That is a valid point of
  // order four, so a value-initialised key is on the curve.
  return PublicKey{};
}  // (sqrt(-1), 0): all zero bytes
PublicKey orderTwoPoint() {
  PublicKey p;  // (0, -1)
  // y = -1 is 2^255 - 20, in little-endian 0xec, then thirty 0xff bytes, then 0x7f.
  std::memset(p.data, 0xff, 32);
  p.data[0] = 0xec;
  p.data[31] = 0x7f;
  return p;
}

KeyImage shifted(const KeyImage& image, const PublicKey& torsion) {
  KeyImage out;
  // The sum is still a curve point and has the same multiple by 8 as the original. Only a subgroup
  // check tells the two apart.
  EXPECT_EQ(0, crypto_core_ed25519_add(out.data, image.data, torsion.data));
  return out;
}

}  // namespace

TEST(KeyOperations, secretKeyToPublicKeyMatchesGeneratedPair) {
  for (int i = 0; i < 20; ++i) {
    Pair p = newPair();
    PublicKey again;
    ASSERT_TRUE(secret_key_to_public_key(p.sec, again));
    EXPECT_EQ(p.pub, again);
    EXPECT_TRUE(check_key(p.pub));
  }
  Pair a = newPair(), b = newPair();
  EXPECT_NE(a.pub, b.pub);
  EXPECT_NE(a.sec, b.sec);

  SecretKey unreduced;
  // All 0xff bytes are far above the group order, so this secret is not a reduced scalar.
  std::memset(unreduced.data, 0xff, 32);
  PublicKey untouched{};
  EXPECT_FALSE(secret_key_to_public_key(unreduced, untouched));
  // The output started as zero, so equality here shows that the refused call left it alone.
  EXPECT_EQ(PublicKey{}, untouched);
}

TEST(KeyOperations, checkKeyRefusesBytesOffTheCurve) {
  int refused = 0;
  for (int i = 0; i < 64; ++i) {
    PublicKey k = rand<PublicKey>();
    // libsodium's addition fails if an operand does not decode to a point, which makes k + k a
    // second opinion on check_key. The sum itself is not needed; the temporary vector lives until
    // the end of the full expression.
    bool onCurve = crypto_core_ed25519_add(std::vector<uint8_t>(32).data(), k.data, k.data) == 0;
    EXPECT_EQ(onCurve, check_key(k));
    refused += onCurve ? 0 : 1;
  }
  EXPECT_GT(refused, 0);  // about half of all byte strings are no point
  // check_key asks only for a point on the curve. A small-order point passes here, so ring code
  // needs a stricter test.
  EXPECT_TRUE(check_key(orderFourPoint()));
}

TEST(KeyOperations, derivationIsSymmetric) {
  for (int i = 0; i < 20; ++i) {
    Pair tx = newPair(), view = newPair();
    KeyDerivation d1, d2;
    ASSERT_TRUE(generate_key_derivation(tx.pub, view.sec, d1));
    ASSERT_TRUE(generate_key_derivation(view.pub, tx.sec, d2));
    // Both sides compute 8 times the product of the two secrets times the base point, once from
    // each end.
    EXPECT_EQ(d1, d2);
  }
}

TEST(KeyOperations, derivationIsTotalForDegenerateKeys) {
  KeyDerivation d;
  // The keys of a never-generated account: all zero.
  ASSERT_TRUE(generate_key_derivation(PublicKey{}, SecretKey{}, d));
  KeyDerivation identity{};
  // The neutral element is x = 0, y = 1, which encodes as a single 1 byte followed by zeros.
  identity.data[0] = 1;
  EXPECT_EQ(identity, d);

  Pair p = newPair();
  ASSERT_TRUE(generate_key_derivation(PublicKey{}, p.sec, d));
  EXPECT_EQ(identity, d);  // 8 * (small-order point) = identity
  ASSERT_TRUE(generate_key_derivation(p.pub, SecretKey{}, d));
  EXPECT_EQ(identity, d);

  // An unreduced secret acts as its residue.
  SecretKey big = p.sec;
  // l is the order of the prime subgroup, 2^252 plus the number in the low 16 bytes. The
  // initialiser leaves bytes 16 to 31 zero, so the top bit is set separately through byte 31.
  uint8_t l[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                   0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14};
  l[31] = 0x10;
  // Confirms that the secret was reduced before the addition; the sum is then below 2l and
  // unreduced by exactly one l.
  ASSERT_LT(sodium_compare(big.data, l, 32), 0);
  sodium_add(big.data, l, 32);  // p.sec + l < 2^256
  KeyDerivation dBig, dSmall;
  Pair other = newPair();
  ASSERT_TRUE(generate_key_derivation(other.pub, big, dBig));
  ASSERT_TRUE(generate_key_derivation(other.pub, p.sec, dSmall));
  EXPECT_EQ(dSmall, dBig);

  // A torsion part is cleared by the cofactor: P and P + T derive alike.
  PublicKey torsioned;
  ASSERT_EQ(0, crypto_core_ed25519_add(torsioned.data, other.pub.data, orderFourPoint().data));
  KeyDerivation dTorsioned;
  ASSERT_TRUE(generate_key_derivation(torsioned, p.sec, dTorsioned));
  EXPECT_EQ(dSmall, dTorsioned);

  // Bytes that are no point: false and a defined (zero) result.
  PublicKey notAPoint;
  do {
    notAPoint = rand<PublicKey>();
  } while (check_key(notAPoint));
  // Filled with a non-zero value first, so that the zero result proves the failing call wrote the
  // output.
  d = identity;
  EXPECT_FALSE(generate_key_derivation(notAPoint, p.sec, d));
  EXPECT_EQ(KeyDerivation{}, d);

  // Derived keys of degenerate derivations still work.
  PublicKey out;
  // Zero key bytes are the point of order four, and this call must accept it as a base.
  EXPECT_TRUE(derive_public_key(identity, 0, PublicKey{}, out));
}

TEST(KeyOperations, derivedSecretMatchesDerivedPublicAndUnderiveInverts) {
  Pair view = newPair(), spend = newPair(), tx = newPair();
  KeyDerivation d;
  ASSERT_TRUE(generate_key_derivation(tx.pub, view.sec, d));
  // 127 and 128 lie on either side of the step from one to two varint bytes, and 2^40 takes six.
  // The size_t(1) makes the shift happen in that type, because an int could not hold the result.
  for (size_t index : {size_t(0), size_t(1), size_t(127), size_t(128), size_t(300), size_t(1) << 40}) {
    PublicKey derivedPub, fromSecret, base;
    SecretKey derivedSec;
    ASSERT_TRUE(derive_public_key(d, index, spend.pub, derivedPub));
    derive_secret_key(d, index, spend.sec, derivedSec);
    ASSERT_TRUE(secret_key_to_public_key(derivedSec, fromSecret));
    // The same index-dependent scalar is added to the secret and, times the base point, to the
    // public key, so both paths must reach one point. Underiving subtracts it again and returns
    // the spend key.
    EXPECT_EQ(derivedPub, fromSecret) << index;
    ASSERT_TRUE(underive_public_key(d, index, derivedPub, base));
    EXPECT_EQ(spend.pub, base) << index;
    PublicKey next;
    ASSERT_TRUE(derive_public_key(d, index + 1, spend.pub, next));
    EXPECT_NE(derivedPub, next);
  }
}

TEST(KeyOperations, derivationScalarHashesDerivationAndVarintIndex) {
  KeyDerivation d = rand<KeyDerivation>();
  uint8_t buffer[34];
  std::memcpy(buffer, d.data, 32);
  // 300 = 2 * 128 + 44: the low seven bits 0x2c with the continuation bit give 0xac, and the
  // remaining 2 follows.
  buffer[32] = 0xac;  // 300 as a varint
  buffer[33] = 0x02;
  EllipticCurveScalar expected, actual;
  hash_to_scalar(buffer, sizeof(buffer), expected);
  derivation_to_scalar(d, 300, actual);
  EXPECT_EQ(0, std::memcmp(expected.data, actual.data, 32));
}

TEST(KeyOperations, keyImagesAreDeterministicAndDistinct) {
  Pair a = newPair(), b = newPair();
  KeyImage a1, a2, b1;
  generate_key_image(a.pub, a.sec, a1);
  generate_key_image(a.pub, a.sec, a2);
  generate_key_image(b.pub, b.sec, b1);
  EXPECT_EQ(a1, a2);
  EXPECT_NE(a1, b1);
  // libsodium accepts only canonical points of the prime-order subgroup here, so this is stronger
  // than being on the curve.
  EXPECT_EQ(1, crypto_core_ed25519_is_valid_point(a1.data));

  // Two outputs of one transaction to one account have different images.
  Pair view = newPair(), spend = newPair(), tx = newPair();
  KeyDerivation d;
  ASSERT_TRUE(generate_key_derivation(tx.pub, view.sec, d));
  KeyImage images[2];
  for (size_t i = 0; i < 2; ++i) {
    PublicKey p;
    SecretKey x;
    ASSERT_TRUE(derive_public_key(d, i, spend.pub, p));
    // The same index must go into both derivations, or the secret would not belong to the public
    // key that feeds the image.
    derive_secret_key(d, i, spend.sec, x);
    generate_key_image(p, x, images[i]);
  }
  EXPECT_NE(images[0], images[1]);
}

TEST(KeyOperations, signatureVerifiesAndFailsAfterTampering) {
  Pair p = newPair(), other = newPair();
  Hash h = randomHash();
  Signature sig;
  generate_signature(h, p.pub, p.sec, sig);
  EXPECT_TRUE(check_signature(h, p.pub, sig));

  Hash h2 = h;
  h2.data[5] ^= 1;
  EXPECT_FALSE(check_signature(h2, p.pub, sig));
  EXPECT_FALSE(check_signature(h, other.pub, sig));
  // A signature is two 32-byte scalars, c and then r. These positions hit the first and last byte
  // of each.
  for (size_t byte : {size_t(0), size_t(31), size_t(32), size_t(63)}) {
    Signature bad = sig;
    bad.data[byte] ^= 4;
    EXPECT_FALSE(check_signature(h, p.pub, bad)) << byte;
  }
  // r + l is the same residue but unreduced.
  Signature unreduced = sig;
  uint8_t l[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                   0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14};
  l[31] = 0x10;
  sodium_add(unreduced.data + 32, l, 32);
  EXPECT_FALSE(check_signature(h, p.pub, unreduced));
  EXPECT_FALSE(check_signature(h, orderFourPoint(), sig));
}

class RingSignature : public ::testing::TestWithParam<size_t> {};

TEST_P(RingSignature, verifiesAndFailsAfterAnyTampering) {
  const size_t n = GetParam();
  // Sized up front because ring keeps pointers into this vector; growing it later would leave them
  // dangling.
  std::vector<Pair> members(n);
  std::vector<const PublicKey*> ring(n);
  for (size_t i = 0; i < n; ++i) {
    members[i] = newPair();
    ring[i] = &members[i].pub;
  }
  // First, middle and last position. For n = 3 these are 0, 1 and 2, while for n = 1 all three are
  // 0 and the case is repeated with new values.
  for (size_t real : {size_t(0), n / 2, n - 1}) {
    Hash h = randomHash();
    KeyImage image;
    generate_key_image(members[real].pub, members[real].sec, image);
    std::vector<Signature> sigs(n);
    generate_ring_signature(h, image, ring.data(), n, members[real].sec, real, sigs.data());
    ASSERT_TRUE(check_ring_signature(h, image, ring.data(), n, sigs.data())) << "real " << real;

    Hash h2 = h;
    h2.data[31] ^= 0x80;
    EXPECT_FALSE(check_ring_signature(h2, image, ring.data(), n, sigs.data()));

    for (size_t member : {size_t(0), n - 1}) {
      Pair stranger = newPair();
      // Copies only the pointers, so replacing one entry leaves ring intact for the next
      // iteration.
      std::vector<const PublicKey*> changed = ring;
      changed[member] = &stranger.pub;
      EXPECT_FALSE(check_ring_signature(h, image, changed.data(), n, sigs.data())) << member;
      std::vector<Signature> bad = sigs;
      // Byte 3 lies in the c half of the member's signature; byte 40, changed further down, lies
      // in the r half.
      bad[member].data[3] ^= 1;
      EXPECT_FALSE(check_ring_signature(h, image, ring.data(), n, bad.data())) << member;
      bad = sigs;
      bad[member].data[40] ^= 1;
      EXPECT_FALSE(check_ring_signature(h, image, ring.data(), n, bad.data())) << member;
    }

    KeyImage otherImage;
    Pair stranger = newPair();
    generate_key_image(stranger.pub, stranger.sec, otherImage);
    EXPECT_FALSE(check_ring_signature(h, otherImage, ring.data(), n, sigs.data()));
    // Accepting a shifted image would give one secret key several valid images, so a subgroup
    // check on the image is needed.
    EXPECT_FALSE(check_ring_signature(h, shifted(image, orderFourPoint()), ring.data(), n, sigs.data()));
    EXPECT_FALSE(check_ring_signature(h, shifted(image, orderTwoPoint()), ring.data(), n, sigs.data()));
    // Zero bytes are not an off-curve value but the point of order four, so decoding alone would
    // not refuse them.
    EXPECT_FALSE(check_ring_signature(h, KeyImage{}, ring.data(), n, sigs.data()));
  }
}

// Members prepared once give the verdicts of the check over their keys; a key that cannot
// stand in a ring (small order, the identity, outside the subgroup) is never usable.
TEST_P(RingSignature, preparedMembersGiveTheVerdictsOfTheirKeys) {
  const size_t n = GetParam();
  std::vector<Pair> pairs(n);
  std::vector<const PublicKey*> keys(n);
  std::vector<RingMember> members(n);
  std::vector<const RingMember*> ring(n);
  for (size_t i = 0; i < n; ++i) {
    pairs[i] = newPair();
    keys[i] = &pairs[i].pub;
    prepare_ring_member(pairs[i].pub, members[i]);
    ASSERT_TRUE(members[i].usable);
    ring[i] = &members[i];
  }
  const size_t real = n / 2;
  Hash h = randomHash();
  KeyImage image;
  generate_key_image(pairs[real].pub, pairs[real].sec, image);
  std::vector<Signature> sigs(n);
  generate_ring_signature(h, image, keys.data(), n, pairs[real].sec, real, sigs.data());
  // ring holds RingMember pointers, which selects the overload for prepared members, while signing
  // above worked on the bare keys.
  EXPECT_TRUE(check_ring_signature(h, image, ring.data(), n, sigs.data()));
  std::vector<Signature> bad = sigs;
  bad[n - 1].data[40] ^= 1;
  EXPECT_FALSE(check_ring_signature(h, image, ring.data(), n, bad.data()));
  EXPECT_FALSE(check_ring_signature(h, shifted(image, orderTwoPoint()), ring.data(), n, sigs.data()));

  PublicKey identityKey{};
  identityKey.data[0] = 1;
  // A member's key plus a point of order four: on the curve, outside the subgroup.
  KeyImage asImage;
  // shifted works on key images, so the key bytes are copied into one and the sum is copied back
  // into a key.
  std::memcpy(asImage.data, pairs[0].pub.data, 32);
  const KeyImage torsioned = shifted(asImage, orderFourPoint());
  PublicKey outsideTheSubgroup;
  std::memcpy(outsideTheSubgroup.data, torsioned.data, 32);
  for (const PublicKey& key : {orderTwoPoint(), orderFourPoint(), identityKey, outsideTheSubgroup}) {
    RingMember member;
    prepare_ring_member(key, member);
    // These keys all decode to curve points, so usable has to depend on more than curve
    // membership.
    EXPECT_FALSE(member.usable);
    std::vector<const RingMember*> changed = ring;
    // member lives only for this iteration, as does the list that points to it.
    changed[0] = &member;
    EXPECT_FALSE(check_ring_signature(h, image, changed.data(), n, sigs.data()));
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RingSignature, ::testing::Values(1, 3, 100));

TEST(RingSignatureEdges, wrongSecretOrBadArgumentsNeverVerify) {
  Pair a = newPair(), b = newPair();
  const PublicKey* ring[2] = {&a.pub, &b.pub};
  Hash h = randomHash();
  KeyImage image;
  generate_key_image(a.pub, a.sec, image);
  Signature sigs[2];
  // The image belongs to a, but the secret at position 0 is b's, so the signature cannot satisfy
  // both relations of that slot.
  generate_ring_signature(h, image, ring, 2, b.sec, 0, sigs);  // secret of another member
  EXPECT_FALSE(check_ring_signature(h, image, ring, 2, sigs));
  // A real position outside the ring: no failure, and nothing that verifies.
  generate_ring_signature(h, image, ring, 2, a.sec, 2, sigs);
  EXPECT_FALSE(check_ring_signature(h, image, ring, 2, sigs));
  generate_ring_signature(h, image, ring, 0, a.sec, 0, sigs);  // writes nothing
  // An empty ring must be refused; a check that merely loops over no members could otherwise end
  // in success.
  EXPECT_FALSE(check_ring_signature(h, image, ring, 0, sigs));

  // A ring member outside the subgroup: signing does not crash, checking refuses.
  PublicKey torsion = orderFourPoint();
  // torsion is a valid curve point outside the prime-order subgroup, so decoding it succeeds and a
  // later check has to refuse it.
  const PublicKey* badRing[2] = {&a.pub, &torsion};
  generate_ring_signature(h, image, badRing, 2, a.sec, 0, sigs);
  EXPECT_FALSE(check_ring_signature(h, image, badRing, 2, sigs));
}

TEST(RingSignatureEdges, unreducedScalarsAreRefused) {
  // c + l and r + l act on the group exactly like c and r; accepting them would give
  // every signed transaction other valid encodings, hence other transaction hashes.
  std::vector<Pair> members{newPair(), newPair(), newPair()};
  std::vector<const PublicKey*> ring{&members[0].pub, &members[1].pub, &members[2].pub};
  Hash h = randomHash();
  KeyImage image;
  generate_key_image(members[1].pub, members[1].sec, image);
  std::vector<Signature> sigs(3);
  generate_ring_signature(h, image, ring.data(), 3, members[1].sec, 1, sigs.data());
  // The unmodified signature has to pass first, otherwise the refusals below would prove nothing.
  ASSERT_TRUE(check_ring_signature(h, image, ring.data(), 3, sigs.data()));

  uint8_t l[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                   0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14};
  l[31] = 0x10;
  for (size_t member = 0; member < 3; ++member) {
    for (size_t offset : {size_t(0), size_t(32)}) {
      std::vector<Signature> bad = sigs;
      // Shifts one scalar at a time on a fresh copy, so c and r of each member are shown to be
      // range-checked separately.
      sodium_add(bad[member].data + offset, l, 32);
      EXPECT_FALSE(check_ring_signature(h, image, ring.data(), 3, bad.data()))
          << "member " << member << (offset == 0 ? " c" : " r");
    }
  }
}

TEST(HashToPoint, landsInPrimeOrderSubgroupAndIsDeterministic) {
  for (int i = 0; i < 16; ++i) {
    // Random bytes are often no curve point, yet both functions must accept them, since they hash
    // bytes rather than decode a key.
    PublicKey key = rand<PublicKey>();
    EllipticCurvePoint p1, p2;
    hash_to_ec(key, p1);
    hash_to_point(key.data, 32, p2);
    EXPECT_EQ(0, std::memcmp(p1.data, p2.data, 32));
    EXPECT_EQ(1, crypto_core_ed25519_is_valid_point(p1.data));
  }
}
