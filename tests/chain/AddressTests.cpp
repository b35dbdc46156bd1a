/*
 * Checks that account addresses survive the trip to text and back through Currency, and that
 * altered, wrongly sized, wrongly prefixed or non-point texts are refused. The fixture gives each
 * address test its own Currency. The last address test builds its bad texts with
 * Base58::encodeAddress, so they fail on content rather than on encoding, and the final test
 * drives the Base58 encode and decode pair on its own.
 */
#include <gtest/gtest.h>

#include <string>

#include "TestLogger.h"
#include "chain/Account.h"
#include "chain/Base58.h"
#include "chain/Currency.h"
#include "crypto/crypto.h"

namespace {

using namespace Quorvel;

class AddressTest : public testing::Test {
protected:
  // Must stay above currency: members are initialised in declaration order, and the builder takes
  // this log.
  ChainTests::RecordingLogger log;
  Currency currency = CurrencyBuilder(log).currency();
};

TEST_F(AddressTest, addressRoundTripsThroughItsNinetyFiveCharacterText) {
  for (int i = 0; i < 20; ++i) {
    AccountBase account;
    account.generate();
    const std::string text = currency.accountAddressAsString(account);
    ASSERT_EQ(95u, text.size());
    EXPECT_EQ(text, currency.accountAddressAsString(account.getAccountKeys().address));

    AccountPublicAddress parsed;
    ASSERT_TRUE(currency.parseAccountAddressString(text, parsed)) << text;
    EXPECT_EQ(account.getAccountKeys().address, parsed);
  }
}

TEST_F(AddressTest, anyChangedCharacterIsRefused) {
  AccountBase account;
  account.generate();
  const std::string text = currency.accountAddressAsString(account);
  const std::string alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  for (size_t pos = 0; pos < text.size(); ++pos) {
    // The next letter of the alphabet always differs from the original and wraps at the end: 'z'
    // is index 57, and 58 % 58 gives '1'. '0' and 'l' are outside the alphabet, so each position
    // gets both legal and illegal changes.
    for (char replacement : {alphabet[(alphabet.find(text[pos]) + 1) % alphabet.size()], '0', 'l'}) {
      std::string changed = text;
      changed[pos] = replacement;
      AccountPublicAddress parsed;
      EXPECT_FALSE(currency.parseAccountAddressString(changed, parsed))
          << "position " << pos << " -> " << replacement;
    }
  }
}

TEST_F(AddressTest, garbageAndOtherLengthsAreRefused) {
  AccountBase account;
  account.generate();
  const std::string text = currency.accountAddressAsString(account);
  AccountPublicAddress parsed;
  // Four of these texts have the right length of 95, so their content must get them refused; the
  // appended '\0' counts as a real character in a std::string.
  for (const std::string& bad :
       {std::string(), std::string("hello"), text.substr(1), text + "1", std::string(95, '1'),
        std::string(95, 'z'), std::string(95, ' '), text.substr(0, 94) + '\0'}) {
    EXPECT_FALSE(currency.parseAccountAddressString(bad, parsed)) << bad;
  }
}

TEST_F(AddressTest, checksumValidTextsOfOtherPrefixesOrNonPointKeysAreRefused) {
  AccountBase account;
  account.generate();
  const auto& address = account.getAccountKeys().address;
  std::string data(reinterpret_cast<const char*>(address.spendingPublicKey.data), 32);
  data.append(reinterpret_cast<const char*>(address.viewingPublicKey.data), 32);

  AccountPublicAddress parsed;
  const std::string otherPrefix = Base58::encodeAddress(0x3e, data);
  ASSERT_EQ(95u, otherPrefix.size());
  EXPECT_FALSE(currency.parseAccountAddressString(otherPrefix, parsed));

  // About half of all y coordinates are on no curve point; take the first such one.
  std::string notPoint = data;
  // The loop tests the current candidate before building the next, so it ends with the first key
  // that check_key refuses still in candidate.
  Crypto::PublicKey candidate{};
  for (uint8_t y = 2; Crypto::check_key(candidate); ++y) {
    candidate = Crypto::PublicKey{};
    candidate.data[0] = y;
  }
  // Bytes 0 to 31 hold the spending key; the viewing key after them stays valid.
  notPoint.replace(0, 32, reinterpret_cast<const char*>(candidate.data), 32);
  const std::string bad = Base58::encodeAddress(0x3d, notPoint);
  ASSERT_EQ(95u, bad.size());
  EXPECT_FALSE(currency.parseAccountAddressString(bad, parsed));
}

TEST(Base58, blockEncodingRoundTripsAndRejectsNonCanonicalBlocks) {
  for (size_t size = 0; size < 40; ++size) {
    std::string data;
    for (size_t i = 0; i < size; ++i) {
      data.push_back(static_cast<char>(i * 37 + size));
    }
    std::string decoded;
    ASSERT_TRUE(Base58::decode(Base58::encode(data), decoded)) << size;
    EXPECT_EQ(data, decoded);
  }
  std::string decoded;
  // A zero byte still takes its full two characters, so leading zeros are not lost.
  EXPECT_EQ("11", Base58::encode(std::string(1, '\0')));
  EXPECT_FALSE(Base58::decode("1", decoded));            // no block has 1 character
  EXPECT_FALSE(Base58::decode("zz", decoded));           // 57*58+57 > 255
  EXPECT_FALSE(Base58::decode("zzzzzzzzzzz", decoded));  // above 2^64 - 1
  EXPECT_FALSE(Base58::decode("0O", decoded));           // outside the alphabet
  EXPECT_TRUE(Base58::decode("", decoded));
  EXPECT_TRUE(decoded.empty());
}

}  // namespace
