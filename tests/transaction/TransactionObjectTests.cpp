/*
 * Exercises the transaction object directly: its changes before and after signing, its serialized
 * form, its read-only view and the nonce stored in its extra field. A transaction is open for
 * change until the first signature, after which only further signatures are accepted. Many tests
 * make a call that must fail and then check that the object is unchanged, so a refusal may not
 * leave half an edit behind. TestTransactionBuilder supplies ready inputs and outputs where the
 * test is about something else.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Chain/ObjectHash.h"
#include "chain/TransactionExtra.h"
#include "transaction/ExtraNonceField.h"
#include "transaction/TestKeys.h"
#include "unit-support/TransactionApiHelpers.h"

using namespace Quorvel;
using TransactionTests::freshAccountKeys;
using TransactionTests::receiverOneTimeKeys;

namespace {

// Builds an input that names an output by amount and index; no such output needs to exist for the
// tests that use it.
MultisignatureInput msigInput(uint64_t amount, uint8_t signatureCount, uint32_t outputIndex) {
  MultisignatureInput input;
  input.amount = amount;
  input.signatureCount = signatureCount;
  input.outputIndex = outputIndex;
  return input;
}

// Returns a valid curve point and drops its secret key, which suits outputs and source keys that
// the test never has to spend from.
Crypto::PublicKey freshPublicKey() {
  Crypto::PublicKey pub;
  Crypto::SecretKey sec;
  Crypto::crypto_ops::generate_keys(pub, sec);
  return pub;
}

}  // namespace

// A signature covers the transaction prefix, so any later change to inputs, outputs, extra or
// unlock time would make it worthless. The object must therefore refuse such changes as soon as
// one signature exists, even while the input still waits for its second.
TEST(TransactionObjectTest, signedTransactionRefusesEveryChangeOfItsSignedPart) {
  auto tx = createTransaction();
  tx->addOutput(10, freshAccountKeys().address);
  size_t index = tx->addInput(msigInput(100, 2, 0));
  Crypto::PublicKey source = freshPublicKey();
  tx->signMultisignatureInput(index, source, 0, freshAccountKeys());
  // Taken after signing because the full hash covers signatures too; a hash from before would
  // differ from the one compared below.
  auto hashAfterFirstSignature = tx->getTransactionHash();

  KeyInput keyInput;
  keyInput.amount = 1;
  keyInput.ringOffsets = {0};
  EXPECT_THROW(tx->setUnlockTime(5), std::logic_error);
  EXPECT_THROW(tx->appendExtra({1, 2, 3}), std::logic_error);
  EXPECT_THROW(tx->addKeyInput(keyInput), std::logic_error);
  EXPECT_THROW(tx->addOutput(1, KeyOutput{freshPublicKey()}), std::logic_error);
  EXPECT_THROW(tx->addOutput(1, std::vector<AccountPublicAddress>{freshAccountKeys().address}, 1, 0),
               std::logic_error);
  EXPECT_EQ(hashAfterFirstSignature, tx->getTransactionHash());

  // The second signer completes the input; a third has nothing left to sign.
  tx->signMultisignatureInput(index, source, 0, freshAccountKeys());
  // The signers are fresh accounts unrelated to any output, so this shows that two signatures are
  // present, not that they belong to particular keys.
  EXPECT_TRUE(tx->validateSignatures());
  EXPECT_THROW(tx->signMultisignatureInput(index, source, 0, freshAccountKeys()), std::logic_error);
}

TEST(TransactionObjectTest, keyInputRefusesRingDataThatDoesNotFit) {
  AccountKeys owner = freshAccountKeys();
  // This builder is never built: the output's description already holds all that the input needs.
  TestTransactionBuilder source;
  TransactionOutputInformationIn out = source.addTestKeyOutput(700, 3, owner);

  TransactionTypes::InputKeyInfo info;
  info.amount = 700;
  info.outputs.push_back({out.outputPublicKey, 3});
  // The fields are the transaction public key, the place of the real output within info.outputs,
  // and its position in its own transaction. The first and last feed the key derivation; the
  // middle one selects the ring member.
  info.realOutput = {out.outputTxPublicKey, 0, out.positionInTransaction};

  auto tx = createTransaction();
  KeyPair oneTime;
  // Someone else's keys do not give the real output's key.
  EXPECT_THROW(tx->addInput(freshAccountKeys(), info, oneTime), std::invalid_argument);
  // The ring has one member, so 0 is the only valid place and 1 lies just past the end.
  TransactionTypes::InputKeyInfo outside = info;
  outside.realOutput.transactionIndex = 1;
  EXPECT_THROW(tx->addInput(owner, outside, oneTime), std::invalid_argument);
  TransactionTypes::InputKeyInfo empty = info;
  empty.outputs.clear();
  EXPECT_THROW(tx->addInput(owner, empty, oneTime), std::invalid_argument);
  EXPECT_EQ(0u, tx->getInputCount());

  // Also fills oneTime with the key pair that signKeyInput needs later, so adding must come before
  // signing.
  size_t index = tx->addInput(owner, info, oneTime);
  TransactionTypes::InputKeyInfo otherRing = info;
  // The input was added with global index 3; signing for a ring that says 4 would cover a
  // different ring from the one stored in the input.
  otherRing.outputs[0].outputIndex = 4;
  EXPECT_THROW(tx->signKeyInput(index, otherRing, oneTime), std::invalid_argument);
  // The secret key is right but the public key is unrelated, so the pair must be checked as a
  // whole.
  KeyPair wrongKeys{freshPublicKey(), oneTime.secretKey};
  EXPECT_THROW(tx->signKeyInput(index, info, wrongKeys), std::invalid_argument);
  // The refused attempts left no signature behind; the correct one below still finds the input
  // unsigned.
  EXPECT_FALSE(tx->validateSignatures());

  tx->signKeyInput(index, info, oneTime);
  EXPECT_TRUE(tx->validateSignatures());
  KeyPair own = receiverOneTimeKeys(owner, out.outputTxPublicKey, out.positionInTransaction);
  EXPECT_EQ(own.publicKey, oneTime.publicKey);
}

TEST(TransactionObjectTest, signedKeyInputSurvivesItsBytes) {
  AccountKeys owner = freshAccountKeys();
  TestTransactionBuilder builder;
  builder.addTestInput(1000, {4, 9}, owner);
  builder.addOutput(900, freshAccountKeys().address);
  auto tx = builder.build();

  auto reloaded = createTransaction(tx->getTransactionData());
  EXPECT_EQ(tx->getTransactionHash(), reloaded->getTransactionHash());
  EXPECT_EQ(tx->getTransactionPrefixHash(), reloaded->getTransactionPrefixHash());
  // The copy does not know the ring keys, but every input has its signatures.
  EXPECT_TRUE(reloaded->validateSignatures());
  Crypto::SecretKey key;
  // The transaction secret key is not part of the serialized bytes, so a reloaded copy can be read
  // and validated but cannot reveal it.
  EXPECT_FALSE(reloaded->getTransactionSecretKey(key));
}

TEST(TransactionObjectTest, refusesBytesThatAreNotOneTransaction) {
  auto tx = createTransaction();
  tx->addOutput(10, freshAccountKeys().address);
  auto bytes = tx->getTransactionData();

  // The third entry is a copy of the good bytes, so the byte appended to it leaves the original
  // intact for the truncated case.
  std::vector<std::vector<uint8_t>> bad = {{}, {0xff}, bytes};
  bad[2].push_back(0);  // trailing byte
  std::vector<uint8_t> truncated(bytes.begin(), bytes.end() - 1);
  bad.push_back(truncated);
  for (const auto& b : bad) {
    EXPECT_THROW(createTransaction(b), std::runtime_error) << b.size();
  }
}

TEST(TransactionObjectTest, prefixReaderReportsTheWholeTransactionHash) {
  TestTransactionBuilder builder;
  builder.addTestInput(50, freshAccountKeys());
  builder.addOutput(40, freshAccountKeys().address);
  auto tx = builder.build();

  Transaction record;
  ASSERT_TRUE(fromBinaryArray(record, tx->getTransactionData()));
  auto reader = createTransactionPrefix(record);
  // The reader is made from a complete record, so its hash must include the signatures and not
  // stop at the prefix.
  EXPECT_EQ(tx->getTransactionHash(), reader->getTransactionHash());
  EXPECT_EQ(getObjectHash(record), reader->getTransactionHash());
  EXPECT_EQ(tx->getTransactionPublicKey(), reader->getTransactionPublicKey());
  EXPECT_EQ(1u, reader->getOutputCount());
}

TEST(TransactionObjectTest, readsAMinerTransaction) {
  Transaction miner;
  miner.version = 1;
  // A base input carries a block height, here 7, and no amount or signature. That is why the input
  // total and the signature count are both zero and validation passes with nothing signed.
  miner.inputs.push_back(BaseInput{7});
  addTransactionPublicKeyToExtra(miner.extra, freshPublicKey());
  TransactionOutput out;
  out.amount = 77;
  out.target = KeyOutput{freshPublicKey()};
  miner.outputs.push_back(out);

  auto reader = createTransactionPrefix(miner);
  EXPECT_EQ(TransactionTypes::InputType::Generating, reader->getInputType(0));
  EXPECT_EQ(0u, reader->getRequiredSignaturesCount(0));
  EXPECT_EQ(0u, reader->getInputTotalAmount());
  EXPECT_TRUE(reader->validateSignatures());
  // An index past the end and an input of the wrong type are told apart by the exception:
  // out_of_range here, runtime_error below.
  EXPECT_THROW(reader->getInputType(1), std::out_of_range);
  KeyInput keyInput;
  EXPECT_THROW(reader->getKeyInput(0, keyInput), std::runtime_error);
}

TEST(TransactionObjectTest, accountOutputsIncludeMultisignatureOutputsByPosition) {
  AccountKeys me = freshAccountKeys();
  AccountKeys other = freshAccountKeys();
  auto tx = createTransaction();
  // Each amount uses its own decimal digit, so a wrong sum shows which output was miscounted. The
  // account receives 20 as the second of two signers and 300 alone, giving positions 1 and 2 and a
  // total of 320.
  tx->addOutput(1, other.address);
  tx->addOutput(20, std::vector<AccountPublicAddress>{other.address, me.address}, 1, 0);
  tx->addOutput(300, me.address);
  tx->addOutput(4000, std::vector<AccountPublicAddress>{other.address}, 1, 0);

  // Both results start with leftover values to show that the call replaces them and does not add
  // to them.
  std::vector<uint32_t> positions{99};
  uint64_t amount = 5;
  ASSERT_TRUE(tx->getAccountOutputs(me.address, me.viewingSecretKey, positions, amount));
  EXPECT_EQ((std::vector<uint32_t>{1, 2}), positions);
  EXPECT_EQ(320u, amount);
}

TEST(TransactionObjectTest, validatesOutputs) {
  struct Case {
    const char* name;
    uint64_t amount;
    TransactionOutputTarget target;
    bool valid;
  };
  MultisignatureOutput twoOfOne;
  twoOfOne.keys = {freshPublicKey()};
  twoOfOne.requiredSignatureCount = 2;
  MultisignatureOutput oneOfOne = twoOfOne;
  oneOfOne.requiredSignatureCount = 1;
  MultisignatureOutput noneRequired = oneOfOne;
  noneRequired.requiredSignatureCount = 0;
  // Starts at all zeros and raises the first byte until check_key refuses the encoding, so the
  // case rests on a key that is certainly invalid.
  Crypto::PublicKey notAPoint{};
  do {
    ++notAPoint.data[0];  // about half of all encodings are no curve point
  } while (Crypto::crypto_ops::check_key(notAPoint));
  const Case cases[] = {
      {"key", 5, KeyOutput{freshPublicKey()}, true},
      {"zero amount", 0, KeyOutput{freshPublicKey()}, false},
      {"bad key", 5, KeyOutput{notAPoint}, false},
      {"1 of 1", 5, oneOfOne, true},
      {"2 of 1", 5, twoOfOne, false},
      {"0 of 1", 5, noneRequired, false},
  };
  for (const auto& c : cases) {
    auto tx = createTransaction();
    // addOutput has a separate overload for each kind of target, so the variant has to be opened
    // before the call.
    if (const auto* key = boost::get<KeyOutput>(&c.target)) {
      tx->addOutput(c.amount, *key);
    } else {
      tx->addOutput(c.amount, boost::get<MultisignatureOutput>(c.target));
    }
    EXPECT_EQ(c.valid, tx->validateOutputs()) << c.name;
  }

  auto overflow = createTransaction();
  // Each output is valid alone, but their sum wraps from UINT64_MAX to 0 in 64 bits; the total has
  // to be checked for overflow as well as the single amounts.
  overflow->addOutput(UINT64_MAX, KeyOutput{freshPublicKey()});
  overflow->addOutput(1, KeyOutput{freshPublicKey()});
  EXPECT_FALSE(overflow->validateOutputs());
}

TEST(TransactionObjectTest, refusesBadMultisignatureOutputSettings) {
  auto tx = createTransaction();
  std::vector<AccountPublicAddress> two{freshAccountKeys().address, freshAccountKeys().address};
  EXPECT_THROW(tx->addOutput(1, two, 0, 0), std::invalid_argument);
  EXPECT_THROW(tx->addOutput(1, two, 3, 0), std::invalid_argument);
  // 300 addresses keep the count of 256 below the number of signers, so it is refused for its size
  // alone: it does not fit in one byte and would wrap to 0.
  EXPECT_THROW(tx->addOutput(1, std::vector<AccountPublicAddress>(300, two[0]), 256, 0),
               std::invalid_argument);
  EXPECT_EQ(0u, tx->getOutputCount());
}

TEST(ExtraNonceFieldTest, nonceEditsKeepTheOtherFieldsAndAppendedBytes) {
  auto tx = createTransaction();
  auto pub = tx->getTransactionPublicKey();
  tx->appendExtra({0xAA, 0xBB});  // bytes no reader understands

  tx->setExtraNonce({1, 2, 3});
  Crypto::Hash paymentId;
  memset(paymentId.data, 0x5c, sizeof(paymentId.data));
  tx->setPaymentId(paymentId);  // replaces the nonce
  auto extra = tx->getFullExtra();

  EXPECT_EQ(pub, getTransactionPublicKeyFromExtra(extra));
  Crypto::Hash found;
  ASSERT_TRUE(tx->getPaymentId(found));
  EXPECT_EQ(paymentId, found);
  ASSERT_GE(extra.size(), 2u);
  EXPECT_EQ(0xAA, extra[extra.size() - 2]);
  EXPECT_EQ(0xBB, extra.back());
  // The public key field takes 1 + 32 bytes, the nonce tag and length 2, the payment ID with its
  // own tag 33, and the appended bytes 2: 70 in all. A leftover of the first nonce would make it
  // longer.
  EXPECT_EQ(1u + 32 + 2 + 33 + 2, extra.size());

  tx->setExtraNonce({9});
  // The payment ID lives inside the nonce, so setting another nonce removes it.
  EXPECT_FALSE(tx->getPaymentId(found));
  std::vector<uint8_t> nonce;
  ASSERT_TRUE(tx->getExtraNonce(nonce));
  EXPECT_EQ(std::vector<uint8_t>{9}, nonce);

  // The nonce length is stored in one byte, which makes 255 the longest that can be written.
  EXPECT_THROW(tx->setExtraNonce(std::vector<uint8_t>(256, 1)), std::invalid_argument);
  std::vector<uint8_t> longest(255, 1);
  tx->setExtraNonce(longest);
  ASSERT_TRUE(tx->getExtraNonce(nonce));
  EXPECT_EQ(longest, nonce);
}

TEST(ExtraNonceFieldTest, truncatedFieldsAreNotRead) {
  std::vector<uint8_t> nonce;
  // A tag with no length byte after it.
  EXPECT_FALSE(findExtraNonce({TX_EXTRA_NONCE}, nonce));
  // The length promises 3 bytes but only 2 follow.
  EXPECT_FALSE(findExtraNonce({TX_EXTRA_NONCE, 3, 1, 2}, nonce));
  // The public key field is cut short, so its bytes swallow the nonce tag and the search must not
  // pick that tag up as a field.
  EXPECT_FALSE(findExtraNonce({TX_EXTRA_TAG_PUBKEY, 1, 2, TX_EXTRA_NONCE, 0}, nonce));
  // A length of zero is a complete field: the nonce is found and is empty, which differs from not
  // being found.
  EXPECT_TRUE(findExtraNonce({TX_EXTRA_NONCE, 0}, nonce));
  EXPECT_TRUE(nonce.empty());

  // Without a readable field the nonce goes to the front; the rest is left as it was.
  std::vector<uint8_t> extra{0x7f, 1, 2};
  replaceExtraNonce(extra, {4});
  EXPECT_EQ((std::vector<uint8_t>{TX_EXTRA_NONCE, 1, 4, 0x7f, 1, 2}), extra);
}
