/*
 * Checks TestTransactionBuilder from the outside: each test adds inputs or outputs, calls build(),
 * then reads the finished transaction back through its reader. Where an output is spent, one
 * builder creates it and returns a description, and a second builder turns that description into
 * an input. The expected keys are computed separately by the helpers in TestKeys.h, so builder and
 * test do not share one calculation. Order matters throughout, because a builder accepts changes
 * only until build().
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "chain/TransactionUtils.h"
#include "transaction/TestKeys.h"
#include "unit-support/TransactionApiHelpers.h"

using namespace Quorvel;
using TransactionTests::freshAccountKeys;
using TransactionTests::receiverOneTimeKeys;

namespace {

// Ring members are stored as differences from the member before, so the ring 0, 3, 7 is held as 0,
// 3, 4. Turning them back into absolute indices lets a test compare them with the decoys it passed
// in.
std::vector<uint32_t> absoluteRing(const ITransactionReader& tx, size_t index) {
  KeyInput input;
  tx.getKeyInput(index, input);
  return relative_output_offsets_to_absolute(input.ringOffsets);
}

}  // namespace

TEST(TestTransactionBuilderTest, ringHasTheRealMemberFirstThenTheDecoysInTheGivenOrder) {
  struct Case {
    std::vector<uint32_t> decoys;
    std::vector<uint32_t> ring;
  };
  // With no decoys the ring is the real output alone, at global index 0. The unsorted case would
  // fail if the builder sorted the decoys on the way.
  const Case cases[] = {
      {{}, {0}}, {{3, 7}, {0, 3, 7}}, {{9, 4, 12}, {0, 9, 4, 12}},  // not sorted: kept as given
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ring.size());
    AccountKeys owner = freshAccountKeys();
    TestTransactionBuilder builder;
    size_t index = builder.addTestInput(1000, c.decoys, owner);
    ASSERT_EQ(0u, index);
    auto tx = builder.build();

    ASSERT_EQ(1u, tx->getInputCount());
    EXPECT_EQ(1000u, tx->getInputTotalAmount());
    EXPECT_EQ(c.ring, absoluteRing(*tx, 0));
    // A ring signature has one element for each ring member, so decoys 9, 4, 12 plus the real
    // output need four.
    EXPECT_EQ(c.ring.size(), tx->getRequiredSignaturesCount(0));
    // The ring signature only verifies when the owner's key sits where the input says.
    EXPECT_TRUE(tx->validateSignatures());
  }
}

TEST(TestTransactionBuilderTest, keyInputSpendsTheOwnersOutputWithItsKeyImage) {
  AccountKeys owner = freshAccountKeys();
  TestTransactionBuilder source;
  TransactionOutputInformationIn out = source.addTestKeyOutput(700, 42, owner);
  auto sourceTx = source.build();
  // The description was made before build(), when the transaction had no final hash, so its
  // outputTxHash was still empty and has to be filled in now.
  out.outputTxHash = source.getTransactionHash();

  TestTransactionBuilder spender;
  spender.addInput(owner, out);
  auto tx = spender.build();

  KeyInput input;
  tx->getKeyInput(0, input);
  EXPECT_EQ(700u, input.amount);
  // No decoys were asked for, so the ring holds just global index 42, and a first offset counts
  // from zero.
  EXPECT_EQ(std::vector<uint32_t>{42}, relative_output_offsets_to_absolute(input.ringOffsets));
  // The key image depends on the output's one-time key pair alone, so the source's description and
  // the spender's input must agree on it.
  EXPECT_EQ(out.outputKeyImage, input.spentKeyImage);
  EXPECT_TRUE(tx->validateSignatures());
}

TEST(TestTransactionBuilderTest, keyOutputDescriptionMatchesWhatTheReceiverComputes) {
  AccountKeys receiver = freshAccountKeys();
  TestTransactionBuilder builder;
  builder.addOutput(5, freshAccountKeys().address);  // so the described output is at position 1
  TransactionOutputInformationIn info = builder.addTestKeyOutput(10000, 5, receiver);

  EXPECT_EQ(TransactionTypes::OutputType::Key, info.type);
  EXPECT_EQ(10000u, info.amount);
  EXPECT_EQ(5u, info.globalIndex);
  EXPECT_EQ(1u, info.positionInTransaction);
  EXPECT_EQ(builder.getTransactionPublicKey(), info.outputTxPublicKey);
  // The hash stays zero in the description because outputs added later would still change it.
  EXPECT_EQ(Crypto::Hash{}, info.outputTxHash);

  // The position goes into the key derivation: computing with 0 instead of 1 would give a
  // different key, so this also catches a wrong positionInTransaction.
  KeyPair oneTime = receiverOneTimeKeys(receiver, info.outputTxPublicKey, 1);
  EXPECT_EQ(oneTime.publicKey, info.outputPublicKey);
  Crypto::KeyImage image;
  Crypto::crypto_ops::generate_key_image(oneTime.publicKey, oneTime.secretKey, image);
  EXPECT_EQ(image, info.outputKeyImage);
}

// Follows a shared output from its creation to its spending, then checks each signature against
// the key at the same place in the output, which validateSignatures() alone does not prove.
TEST(TestTransactionBuilderTest, multisignatureOutputCanBeSpentByTheSharedAccounts) {
  TestTransactionBuilder source;
  TransactionOutputInformationIn out = source.addTestMultisignatureOutput(300, 8);
  EXPECT_EQ(TransactionTypes::OutputType::Multisignature, out.type);
  EXPECT_EQ(2u, out.requiredSignatureCount);
  EXPECT_EQ(0u, out.term);
  EXPECT_EQ(300u, out.amount);
  auto sourceTx = source.build();

  TestTransactionBuilder spender;
  spender.addTestMultisignatureInput(300, out);
  auto tx = spender.build();
  ASSERT_TRUE(tx->validateSignatures());

  // Each signature is by the one-time key that the output holds for its signer.
  MultisignatureOutput msigOut;
  uint64_t amount;
  sourceTx->getMultisignatureOutput(out.positionInTransaction, msigOut, amount);
  Transaction parsed;
  Crypto::Hash ignore1;
  Crypto::Hash ignore2;
  ASSERT_TRUE(parseAndValidateTransactionFromBinaryArray(tx->getTransactionData(), parsed, ignore1, ignore2));
  ASSERT_EQ(2u, parsed.signatures[0].size());
  // The prefix leaves the signatures out, so every signer signs the same hash however many
  // signatures are already present.
  Crypto::Hash prefixHash = tx->getTransactionPrefixHash();
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(Crypto::crypto_ops::check_signature(prefixHash, msigOut.keys[i], parsed.signatures[0][i]))
        << i;
  }
}

TEST(TestTransactionBuilderTest, fakeAndUnsignedMultisignatureInputs) {
  TestTransactionBuilder builder;
  size_t fake = builder.addFakeMultisignatureInput(50, 3, 4);
  // The arguments are amount, signature count, output index and term, as the checks below read
  // them back. Nothing signs this input, and that one gap is enough to make the whole transaction
  // fail validation.
  builder.addMultisignatureInput(60, 2, 7, 9);
  auto tx = builder.build();

  ASSERT_EQ(2u, tx->getInputCount());
  EXPECT_EQ(4u, tx->getRequiredSignaturesCount(fake));
  MultisignatureInput unsignedInput;
  tx->getMultisignatureInput(1, unsignedInput);
  EXPECT_EQ(60u, unsignedInput.amount);
  EXPECT_EQ(2u, unsignedInput.signatureCount);
  EXPECT_EQ(7u, unsignedInput.outputIndex);
  EXPECT_EQ(9u, unsignedInput.term);
  // The fake input carries its four signatures; the plain one none.
  EXPECT_FALSE(tx->validateSignatures());
}

TEST(TestTransactionBuilderTest, builderIsSpentAfterBuild) {
  TestTransactionBuilder builder;
  builder.addOutput(10, freshAccountKeys().address);
  auto tx = builder.build();
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->getTransactionHash(), builder.getTransactionHash());

  // Made outside the EXPECT_THROW lines so that the only thing that can throw there is the builder
  // call itself.
  AccountKeys owner = freshAccountKeys();
  EXPECT_THROW(builder.build(), std::logic_error);
  EXPECT_THROW(builder.addOutput(10, owner.address), std::logic_error);
  EXPECT_THROW(builder.addTestInput(10, owner), std::logic_error);
  EXPECT_THROW(builder.addTestKeyOutput(10, 0, owner), std::logic_error);
  EXPECT_THROW(builder.addTestMultisignatureOutput(10, 0), std::logic_error);
  EXPECT_THROW(builder.addMultisignatureInput(10, 1, 0, 0), std::logic_error);
  EXPECT_THROW(builder.getTransactionPublicKey(), std::logic_error);
  EXPECT_THROW(builder.setUnlockTime(1), std::logic_error);
  // The hash remains readable after build(), and the refused calls above must not have altered it.
  EXPECT_EQ(tx->getTransactionHash(), builder.getTransactionHash());
}

TEST(TestTransactionBuilderTest, continuesATransactionFromItsBytesOnlyWithItsKey) {
  auto original = createTransaction();
  original->addOutput(100, freshAccountKeys().address);
  Crypto::SecretKey key;
  ASSERT_TRUE(original->getTransactionSecretKey(key));
  auto bytes = original->getTransactionData();

  TestTransactionBuilder builder(bytes, key);
  builder.addOutput(200, freshAccountKeys().address);
  auto tx = builder.build();
  EXPECT_EQ(300u, tx->getOutputTotalAmount());
  // The total of 300 shows that the first output was kept, and the equal public key that no new
  // transaction key was drawn. Receivers derive their output keys from that key, so replacing it
  // would lose the first output.
  EXPECT_EQ(original->getTransactionPublicKey(), tx->getTransactionPublicKey());

  Crypto::PublicKey otherPublic;
  Crypto::SecretKey otherSecret;
  // A well-formed key pair, so the refusal can only come from its not matching the public key in
  // the bytes.
  Crypto::crypto_ops::generate_keys(otherPublic, otherSecret);
  EXPECT_ANY_THROW(TestTransactionBuilder(bytes, otherSecret));
}
