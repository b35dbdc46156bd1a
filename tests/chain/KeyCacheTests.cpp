/*
 * Compares KeyCache with the direct Crypto calls for key derivations, derived public keys and key
 * images. Inputs are used twice in a row, so the second pass asks for results the cache has
 * already seen. One test does this with valid keys and empties the cache between rounds, the other
 * with a key that is not a curve point.
 */
#include <gtest/gtest.h>

#include "chain/KeyCache.h"
#include "crypto/crypto.h"

namespace {

using namespace Quorvel;

// The cache must be invisible: every answer, first or repeated, equals the direct one.
TEST(KeyCache, answersEqualTheDirectOperationsBeforeAndAfterCaching) {
  for (int round = 0; round < 3; ++round) {
    Crypto::PublicKey txKey, spendKey;
    Crypto::SecretKey txSecret, viewSecret, spendSecret;
    Crypto::generate_keys(txKey, txSecret);
    Crypto::generate_keys(spendKey, spendSecret);
    Crypto::PublicKey viewKey;
    Crypto::generate_keys(viewKey, viewSecret);

    for (int repeat = 0; repeat < 2; ++repeat) {
      Crypto::KeyDerivation direct, cached;
      ASSERT_TRUE(Crypto::generate_key_derivation(txKey, viewSecret, direct));
      ASSERT_TRUE(KeyCache::generateKeyDerivation(txKey, viewSecret, cached));
      EXPECT_EQ(direct, cached);

      for (size_t index : {size_t(0), size_t(1), size_t(1000)}) {
        Crypto::PublicKey directKey, cachedKey;
        ASSERT_TRUE(Crypto::derive_public_key(direct, index, spendKey, directKey));
        ASSERT_TRUE(KeyCache::derivePublicKey(cached, index, spendKey, cachedKey));
        EXPECT_EQ(directKey, cachedKey);

        Crypto::SecretKey oneTime;
        Crypto::derive_secret_key(direct, index, spendSecret, oneTime);
        Crypto::KeyImage directImage, cachedImage;
        Crypto::generate_key_image(directKey, oneTime, directImage);
        KeyCache::generateKeyImage(directKey, oneTime, cachedImage);
        EXPECT_EQ(directImage, cachedImage);
      }
    }
    if (round == 1) {
      // Round 1 starts with what round 0 left in the cache; emptying it here makes round 2 start
      // from nothing.
      KeyCache::clear();
    }
  }
}

TEST(KeyCache, failuresAreCachedAsFailures) {
  Crypto::PublicKey notPoint{};
  // Steps the first byte from 2 upwards until the key no longer decodes to a curve point.
  for (uint8_t y = 2; Crypto::check_key(notPoint); ++y) {
    notPoint.data[0] = y;
  }
  Crypto::PublicKey key;
  Crypto::SecretKey secret;
  Crypto::generate_keys(key, secret);
  for (int repeat = 0; repeat < 2; ++repeat) {
    Crypto::KeyDerivation derivation;
    EXPECT_FALSE(KeyCache::generateKeyDerivation(notPoint, secret, derivation));
    EXPECT_EQ(Crypto::KeyDerivation{}, derivation);
    Crypto::PublicKey out = key;
    ASSERT_TRUE(KeyCache::generateKeyDerivation(key, secret, derivation));
    EXPECT_FALSE(KeyCache::derivePublicKey(derivation, 3, notPoint, out));
    // The two failures differ: a failed derivation writes all zeros, while a failed
    // derivePublicKey leaves the caller's key as it was.
    EXPECT_EQ(key, out);
  }
}

}  // namespace
