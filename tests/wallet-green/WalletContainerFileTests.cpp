// The sealed wallet container: a round trip keeps every key, a wrong password and every
// kind of damage are refused with the wallet error category's codes.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>

#include "Common/StringTools.h"
#include "Errors/WalletErrors.h"
#include "crypto/crypto.h"
#include "wallet-green/WalletContainerFile.h"
#include "wallet-green/WalletErrorCodes.h"

using namespace Quorvel;

namespace {

// Offsets in the sealed form.
const size_t VERSION_AT = 8;
const size_t KIND_AT = 9;
// Each gap between offsets is the field's width: the two limits take 8 bytes each (10 to 18, 18 to
// 26), salt and key check 16 each, and the nonce 24 (58 to 82, where the header ends).
const size_t OPS_AT = 10;
const size_t MEM_AT = 18;
const size_t SALT_AT = 26;
const size_t CHECK_AT = 42;
const size_t NONCE_AT = 58;
const size_t HEADER_SIZE = 82;
const size_t TAG_SIZE = 16;

// Keys are random on each call. The timestamps differ by index (1000000, 1000001, ...), so a
// container that mixed up its entries would fail the field comparison.
WalletContainerKeys makeKeys(size_t addressCount) {
  WalletContainerKeys keys;
  Crypto::generate_keys(keys.viewKey.publicKey, keys.viewKey.secretKey);
  for (size_t i = 0; i < addressCount; ++i) {
    WalletContainerKeys::Address address;
    Crypto::generate_keys(address.spendKey.publicKey, address.spendKey.secretKey);
    address.creationTimestamp = 1000000 + i;
    keys.addresses.push_back(address);
  }
  return keys;
}

// Returns 0 when the container opens, otherwise the code of the wallet error thrown. An exception
// that is not a std::system_error passes through and fails the calling test.
int openError(const std::string& sealed, const std::string& password) {
  try {
    openWalletContainer(sealed, password);
  } catch (const std::system_error& e) {
    EXPECT_EQ(&error::WalletErrorCategory::INSTANCE, &e.code().category()) << e.what();
    return e.code().value();
  }
  return 0;
}

}  // namespace

TEST(WalletContainerFile, reopensWithTheSameKeys) {
  for (size_t count : {0u, 1u, 5u}) {
    const WalletContainerKeys keys = makeKeys(count);
    const std::string sealed = sealWalletContainer(keys, "pass word");
    // Pins the exact layout: 72 bytes per address are two 32-byte keys and an 8-byte timestamp.
    // With no address the container is 82 + 1 + 64 + 4 + 16 = 167 bytes, with five it is 527.
    EXPECT_EQ(HEADER_SIZE + 1 + 64 + 4 + count * 72 + TAG_SIZE, sealed.size());

    const WalletContainerKeys opened = openWalletContainer(sealed, "pass word");
    EXPECT_EQ(keys.viewKey.publicKey, opened.viewKey.publicKey);
    EXPECT_EQ(keys.viewKey.secretKey, opened.viewKey.secretKey);
    // Stops the test on a mismatch, because the loop below indexes opened.addresses up to count.
    ASSERT_EQ(count, opened.addresses.size());
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(keys.addresses[i].spendKey.publicKey, opened.addresses[i].spendKey.publicKey);
      EXPECT_EQ(keys.addresses[i].spendKey.secretKey, opened.addresses[i].spendKey.secretKey);
      EXPECT_EQ(keys.addresses[i].creationTimestamp, opened.addresses[i].creationTimestamp);
    }
  }
}

TEST(WalletContainerFile, freshSaltAndNonceEverySeal) {
  const WalletContainerKeys keys = makeKeys(1);
  EXPECT_NE(sealWalletContainer(keys, "p"), sealWalletContainer(keys, "p"));
}

TEST(WalletContainerFile, wrongPasswordIsRefused) {
  const std::string sealed = sealWalletContainer(makeKeys(2), "vorn");
  EXPECT_EQ(WalletGreenError::WrongPassword, openError(sealed, "vorm"));
  EXPECT_EQ(WalletGreenError::WrongPassword, openError(sealed, ""));
  EXPECT_EQ(WalletGreenError::WrongPassword, openError(sealed, "vorn "));
  // The trailing space counts: passwords are not trimmed before the check.
  try {
    openWalletContainer(sealed, "Vorn");
    FAIL() << "a wrong password opened the container";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("The password is wrong")) << e.what();
  }
}

TEST(WalletContainerFile, damagedOrTruncatedContainersAreRefused) {
  const std::string good = sealWalletContainer(makeKeys(2), "vorn");
  // Flipping one bit always changes the byte, whatever it held. The offset is captured by value
  // because the returned lambda runs after this one has ended.
  const auto flip = [](size_t at) { return [at](std::string& s) { s[at] ^= 0x01; }; };
  const auto setU64 = [](size_t at, uint64_t value) {
    return [at, value](std::string& s) {
      // Writes the lowest byte first. For 1ull << 40 only the byte at + 5 becomes 1 and the other
      // seven become 0.
      for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(value >> (8 * i));
    };
  };
  const auto cut = [](size_t size) { return [size](std::string& s) { s.resize(size); }; };
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    int expected;
  };
  // The codes show how far an open gets. Bad sizes, magic, version, kind or limits give
  // WrongVersion; a changed salt or key check looks like a wrong password; damage behind a key
  // check that still passes gives InternalError. The size boundary is 82 + 16 = 98 bytes: 97 is
  // WrongVersion, while 98 gets as far as InternalError.
  const Case cases[] = {
      {"empty file", cut(0), WalletGreenError::WrongVersion},
      {"header cut short", cut(HEADER_SIZE - 1), WalletGreenError::WrongVersion},
      {"no room for the tag", cut(HEADER_SIZE + TAG_SIZE - 1), WalletGreenError::WrongVersion},
      {"magic", flip(0), WalletGreenError::WrongVersion},
      {"format version", flip(VERSION_AT), WalletGreenError::WrongVersion},
      {"content kind", flip(KIND_AT), WalletGreenError::WrongVersion},
      {"operations limit past the cap", setU64(OPS_AT, 1ull << 40), WalletGreenError::WrongVersion},
      {"memory limit past the cap", setU64(MEM_AT, 1ull << 40), WalletGreenError::WrongVersion},
      {"memory limit below the minimum", setU64(MEM_AT, 1), WalletGreenError::WrongVersion},
      {"salt", flip(SALT_AT + 3), WalletGreenError::WrongPassword},
      {"key check", flip(CHECK_AT), WalletGreenError::WrongPassword},
      {"nonce", flip(NONCE_AT + 5), WalletGreenError::InternalError},
      {"sealed payload", flip(HEADER_SIZE + 10), WalletGreenError::InternalError},
      {"tag", flip(good.size() - 1), WalletGreenError::InternalError},
      {"last byte cut", cut(good.size() - 1), WalletGreenError::InternalError},
      {"payload cut to the tag", cut(HEADER_SIZE + TAG_SIZE), WalletGreenError::InternalError},
      {"byte appended", [](std::string& s) { s.push_back('\0'); }, WalletGreenError::InternalError},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so damage does not add up from one case to the next.
    std::string damaged = good;
    c.damage(damaged);
    EXPECT_EQ(c.expected, openError(damaged, "vorn")) << c.name;
  }
}

// A container written by an earlier build of this library (the sample beside these tests)
// opens with its password and gives back its two addresses' keys.
TEST(WalletContainerFile, containerOfAnEarlierBuildStillOpens) {
  std::ifstream in(std::string(QUORVEL_WALLET_GREEN_TEST_DATA) + "/container-v1.wallet", std::ios::binary);
  ASSERT_TRUE(in.good());
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::string sealed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(WalletGreenError::WrongPassword, openError(sealed, "green"));

  const WalletContainerKeys keys = openWalletContainer(sealed, "green sample");
  ASSERT_EQ(2u, keys.addresses.size());
  EXPECT_EQ("9e58b9fb7016650ff6c34a574912418ebfee89a7a9ac0ac34d1ac3d8ec26250f",
            Common::podToHex(keys.addresses[0].spendKey.publicKey));
  EXPECT_EQ("a2191f45fba38404b64cb0e3490ac4bdd24446ba318c3bd26eb388cd7f1ac85e",
            Common::podToHex(keys.addresses[1].spendKey.publicKey));
  for (const auto& address : keys.addresses) {
    Crypto::PublicKey derived;
    // The public keys are pinned above, so deriving them from the secret keys proves the secrets
    // were read correctly too.
    ASSERT_TRUE(Crypto::secret_key_to_public_key(address.spendKey.secretKey, derived));
    EXPECT_EQ(address.spendKey.publicKey, derived);
    EXPECT_NE(0u, address.creationTimestamp);
  }
}

// The earlier format's key derivation limits are capped like the current one's: a forged
// header cannot make an open attempt derive over 1 GiB.
TEST(WalletContainerFile, earlierContainerAskingForTooCostlyADerivationIsRefused) {
  std::ifstream in(std::string(QUORVEL_WALLET_GREEN_TEST_DATA) + "/container-v1.wallet", std::ios::binary);
  std::string sealed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Also catches a sample that could not be read, since an empty string does not match, and
  // confirms the earlier format before its header is patched by fixed offset.
  ASSERT_EQ("QVGREEN1", sealed.substr(0, 8));
  for (int i = 0; i < 8; ++i) {
    // In this format the patched field starts at byte 17, not at MEM_AT. 1ull << 30 is stored
    // lowest byte first, so byte 20 becomes 0x40 and the rest 0.
    sealed[17 + i] = static_cast<char>((1ull << 30) >> (8 * i));
  }
  // The password is the right one, so the refusal comes from the patched limit alone.
  EXPECT_EQ(WalletGreenError::WrongVersion, openError(sealed, "green sample"));
}
