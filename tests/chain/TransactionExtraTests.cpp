/*
 * Checks how tagged fields are packed into a transaction's extra bytes and read back. The add and
 * write functions append to the vector they are given, the parser turns the bytes into a list of
 * typed fields, and the lookups for public key and payment id work on the raw bytes. Bad input
 * makes the writers return false with the vector unchanged, while the parser returns false but
 * keeps the fields it has already read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/TransactionExtra.h"
#include "crypto/crypto.h"

namespace {

using namespace Quorvel;

TEST(TransactionExtra, paymentIdRoundTripsThroughTheExtra) {
  std::string text;
  for (int i = 0; i < 8; ++i) {
    text += "deadbeef";
  }
  std::vector<uint8_t> extra;
  ASSERT_TRUE(createTxExtraWithPaymentId(text, extra));
  Crypto::Hash paymentId;
  ASSERT_TRUE(getPaymentIdFromTxExtra(extra, paymentId));
  const uint8_t pattern[4] = {0xde, 0xad, 0xbe, 0xef};
  for (size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(pattern[i % 4], paymentId.data[i]) << i;
  }

  // Upper case spells the same id; bad texts are refused and leave the extra alone.
  std::vector<uint8_t> upper;
  std::string upperText = text;
  for (auto& c : upperText) {
    c = static_cast<char>(toupper(c));
  }
  ASSERT_TRUE(createTxExtraWithPaymentId(upperText, upper));
  EXPECT_EQ(extra, upper);
  // In order: empty, 63 digits, 65 digits, and 64 characters of which one is not hexadecimal; 64
  // hex digits are needed for the 32 bytes.
  for (const std::string& bad : {std::string(), text.substr(1), text + "0", std::string(63, '0') + "g"}) {
    std::vector<uint8_t> untouched;
    EXPECT_FALSE(createTxExtraWithPaymentId(bad, untouched)) << bad;
    EXPECT_TRUE(untouched.empty());
  }
}

TEST(TransactionExtra, publicKeyNonceAndPaddingAreFoundBesideEachOther) {
  Crypto::PublicKey key;
  Crypto::SecretKey secret;
  Crypto::generate_keys(key, secret);

  std::vector<uint8_t> extra;
  ASSERT_TRUE(addExtraNonceToTransactionExtra(extra, {9, 8, 7}));
  ASSERT_TRUE(addTransactionPublicKeyToExtra(extra, key));
  // Padding goes last because a field after it is refused, as the final test shows.
  ASSERT_TRUE(writeTransactionExtra(extra, {TransactionExtraPadding{4}}));
  EXPECT_EQ(key, getTransactionPublicKeyFromExtra(extra));

  std::vector<TransactionExtraField> fields;
  ASSERT_TRUE(parseTransactionExtra(extra, fields));
  ASSERT_EQ(3u, fields.size());
  EXPECT_EQ((std::vector<uint8_t>{9, 8, 7}), boost::get<TransactionExtraNonce>(fields[0]).nonce);
  EXPECT_EQ(4u, boost::get<TransactionExtraPadding>(fields[2]).size);

  std::vector<uint8_t> rewritten;
  ASSERT_TRUE(writeTransactionExtra(rewritten, fields));
  // Parsing and writing again must give identical bytes, so field order and padding length are
  // kept.
  EXPECT_EQ(extra, rewritten);

  // A nonce that is not a payment id yields none.
  Crypto::Hash paymentId;
  EXPECT_FALSE(getPaymentIdFromTxExtra(extra, paymentId));
}

TEST(TransactionExtra, malformedExtrasAreReadAsFarAsTheyGo) {
  Crypto::PublicKey key{};
  key.data[0] = 42;
  std::vector<uint8_t> good;
  addTransactionPublicKeyToExtra(good, key);

  struct Case {
    const char* what;
    std::vector<uint8_t> tail;
  };
  const Case cases[] = {
      {"unknown tag", {0x07, 1, 2}},
      {"truncated key", {0x01, 1, 2, 3}},
      {"nonce without length", {0x02}},
      {"nonce longer than the bytes", {0x02, 10, 1}},
      {"padding with a non-zero byte", {0x00, 0, 1}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> extra = good;
    // The damaged tail follows a complete key, so exactly one field must be recovered; below, the
    // tail alone yields no field and the key lookup returns all zeros.
    extra.insert(extra.end(), c.tail.begin(), c.tail.end());
    std::vector<TransactionExtraField> fields;
    EXPECT_FALSE(parseTransactionExtra(extra, fields)) << c.what;
    EXPECT_EQ(1u, fields.size()) << c.what;
    EXPECT_EQ(key, getTransactionPublicKeyFromExtra(extra)) << c.what;

    std::vector<TransactionExtraField> front;
    EXPECT_FALSE(parseTransactionExtra(c.tail, front)) << c.what;
    EXPECT_EQ(Crypto::PublicKey{}, getTransactionPublicKeyFromExtra(c.tail)) << c.what;
  }

  std::vector<uint8_t> longPadding(300, 0);
  std::vector<TransactionExtraField> fields;
  // Zero bytes are what padding consists of, but 300 of them are more than is accepted.
  EXPECT_FALSE(parseTransactionExtra(longPadding, fields));

  std::vector<uint8_t> out;
  EXPECT_FALSE(addExtraNonceToTransactionExtra(out, std::vector<uint8_t>(256, 1)));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(writeTransactionExtra(out, {TransactionExtraPadding{2}, TransactionExtraPublicKey{key}}));
  EXPECT_TRUE(out.empty());
}

}  // namespace
