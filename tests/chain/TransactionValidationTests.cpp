/*
 * Feeds hand-built transaction prefixes to the validation functions and checks which ones they
 * accept. Small builders make single inputs and outputs, and the tests start from values that
 * pass, then bring in one defect at a time, so that a refusal points to that defect. No signatures
 * are made and no chain is set up.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "chain/TransactionValidation.h"
#include "crypto/crypto.h"

namespace {

using namespace Quorvel;

const uint64_t MAX = std::numeric_limits<uint64_t>::max();

Crypto::PublicKey point() {
  Crypto::PublicKey key;
  Crypto::SecretKey secret;
  Crypto::generate_keys(key, secret);
  return key;
}

// Changes the first byte until check_key refuses the key, so the result is known to be rejected,
// not just assumed to be.
Crypto::PublicKey notPoint() {
  Crypto::PublicKey key{};
  for (uint8_t y = 2; Crypto::check_key(key); ++y) {
    key.data[0] = y;
  }
  return key;
}

TransactionOutput keyOut(uint64_t amount, const Crypto::PublicKey& key) {
  TransactionOutput out;
  out.amount = amount;
  out.target = KeyOutput{key};
  return out;
}

TransactionOutput multisigOut(uint64_t amount, std::vector<Crypto::PublicKey> keys, uint8_t required) {
  MultisignatureOutput target;
  target.keys = std::move(keys);
  target.requiredSignatureCount = required;
  TransactionOutput out;
  out.amount = amount;
  out.target = target;
  return out;
}

KeyInput keyIn(uint64_t amount, uint8_t imageByte) {
  KeyInput in;
  in.amount = amount;
  in.spentKeyImage.data[0] = imageByte;
  return in;
}

MultisignatureInput multisigIn(uint64_t amount, uint32_t index) {
  MultisignatureInput in;
  in.amount = amount;
  in.outputIndex = index;
  in.signatureCount = 1;
  return in;
}

TEST(TransactionValidation, outputsMustBeNonZeroValidPoints) {
  struct Case {
    const char* what;
    TransactionOutput output;
    bool valid;
  };
  const Case cases[] = {
      {"key output", keyOut(5, point()), true},
      {"zero amount", keyOut(0, point()), false},
      {"key not a point", keyOut(5, notPoint()), false},
      {"multisignature 2 of 2", multisigOut(5, {point(), point()}, 2), true},
      {"multisignature 0 required", multisigOut(5, {point()}, 0), false},
      {"multisignature 3 of 2", multisigOut(5, {point(), point()}, 3), false},
      {"multisignature bad key", multisigOut(5, {point(), notPoint()}, 1), false},
  };
  for (const auto& c : cases) {
    TransactionPrefix tx;
    // A valid output comes first, so the case under test has index 1 and the error must begin with
    // that index.
    tx.outputs = {keyOut(1, point()), c.output};
    std::string error;
    EXPECT_EQ(c.valid, check_outs_valid(tx, &error)) << c.what;
    if (!c.valid) {
      EXPECT_EQ(0u, error.find("output 1: ")) << error;
    }
  }
}

TEST(TransactionValidation, sumsMustNotWrap) {
  TransactionPrefix tx;
  // MAX - 1 plus 1 is exactly MAX, the largest sum that fits. The multisignature amount has to
  // count as well as the key amount.
  tx.inputs = {keyIn(MAX - 1, 1), multisigIn(1, 0)};
  tx.outputs = {keyOut(MAX, point())};
  EXPECT_TRUE(check_money_overflow(tx));

  tx.inputs.push_back(keyIn(1, 2));
  EXPECT_FALSE(check_inputs_overflow(tx));
  EXPECT_FALSE(check_money_overflow(tx));

  // The inputs are back to a sum of MAX, so only the outputs, now MAX + 1, can cause the refusals
  // below.
  tx.inputs.pop_back();
  tx.outputs.push_back(keyOut(1, point()));
  EXPECT_FALSE(check_outs_overflow(tx));
  EXPECT_FALSE(check_money_overflow(tx));
}

TEST(TransactionValidation, inputsMustBeOfSupportedKindsAndDistinct) {
  TransactionPrefix tx;
  // Multisignature inputs may share an amount or an index; only the pair of both must be unique.
  tx.inputs = {keyIn(1, 1), keyIn(1, 2), multisigIn(5, 0), multisigIn(5, 1), multisigIn(6, 0)};
  EXPECT_TRUE(check_inputs_types_supported(tx));
  EXPECT_TRUE(checkInputsKeyimagesDiff(tx));
  EXPECT_TRUE(checkMultisignatureInputsDiff(tx));

  TransactionPrefix repeatedImage = tx;
  // Amount 7 is new but image 2 is not: a different amount doesn't excuse a repeated image.
  repeatedImage.inputs.push_back(keyIn(7, 2));
  EXPECT_FALSE(checkInputsKeyimagesDiff(repeatedImage));

  TransactionPrefix repeatedMultisig = tx;
  repeatedMultisig.inputs.push_back(multisigIn(5, 1));
  EXPECT_FALSE(checkMultisignatureInputsDiff(repeatedMultisig));

  TransactionPrefix withBase = tx;
  withBase.inputs.push_back(BaseInput{3});
  EXPECT_FALSE(check_inputs_types_supported(withBase));
}

}  // namespace
