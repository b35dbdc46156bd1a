// Checks of the transaction object: inputs and outputs, signing, extra fields, what a
// transaction rebuilt from its data keeps, and that a signed transaction refuses changes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "Chain/ChainRecords.h"
#include "Common/StringTools.h"
#include "Hashing/KeyPairGeneration.h"
#include "crypto/crypto.h"
#include "transaction/ITransaction.h"

using namespace Quorvel;

namespace {

// Fills both halves of an account, the spending pair and the viewing pair, with new random keys on
// each call.
AccountKeys generateAccountKeys() {
  AccountKeys keys;
  Crypto::crypto_ops::generate_keys(keys.address.spendingPublicKey, keys.spendingSecretKey);
  Crypto::crypto_ops::generate_keys(keys.address.viewingPublicKey, keys.viewingSecretKey);
  return keys;
}

// Rebuilds a transaction from its serialized bytes alone. Whatever is not in those bytes is lost,
// notably the transaction secret key, so the copy behaves like one received from elsewhere.
std::unique_ptr<ITransaction> reloadedTx(const std::unique_ptr<ITransaction>& tx) {
  auto txBlob = tx->getTransactionData();
  return createTransaction(txBlob);
}

// Takes random_lock because the generator keeps shared state that must not be advanced by two
// threads at once.
void fillRandomBytes(Crypto::Hash& value) {
  std::lock_guard<std::mutex> lock(Crypto::random_lock);
  Crypto::generate_random_bytes(sizeof(value.data), value.data);
}

class TransactionApi : public testing::Test {
protected:
  // Runs before each check, so every one starts with an empty transaction, a new sender and the
  // hash of that empty transaction as the baseline for checkHashChanged.
  void SetUp() override {
    sender = generateAccountKeys();
    tx = createTransaction();
    txHash = tx->getTransactionHash();
  }

  // Invents an output that sender can spend, without any real source transaction. A random key
  // pair plays the source transaction's keys, and the target key is derived from its public half,
  // the sender's viewing secret key and the sender's spending public key.
  TransactionTypes::InputKeyInfo makeKeyInputInfo() {
    KeyPair sourceKeys = generateKeyPair();
    Crypto::KeyDerivation derivation;
    Crypto::crypto_ops::generate_key_derivation(sourceKeys.publicKey, sender.viewingSecretKey, derivation);

    TransactionTypes::GlobalOutput output;
    // The position 5 goes into the derived key, so outputInTransaction below must also be 5. With
    // another number, the one-time key recomputed from info would not match targetKey.
    Crypto::crypto_ops::derive_public_key(derivation, 5, sender.address.spendingPublicKey, output.targetKey);
    output.outputIndex = 0;

    TransactionTypes::InputKeyInfo info;
    info.amount = 1000;
    // The input refers to this one output only, with no others mixed in, and addAndSignInput
    // accordingly expects one required signature.
    info.outputs.push_back(output);
    info.realOutput.transactionPublicKey = sourceKeys.publicKey;
    info.realOutput.transactionIndex = 0;
    info.realOutput.outputInTransaction = 5;
    return info;
  }

  // Stores the new hash after comparing, so a second call checks only what changed since the
  // first.
  void checkHashChanged() {
    auto txNewHash = tx->getTransactionHash();
    EXPECT_NE(txHash, txNewHash);
    txHash = txNewHash;
  }

  // Compares bytes rather than fields, so any difference in how the rebuilt transaction is written
  // out shows up. ASSERT_EQ returns from the function on failure, which is why the helper has to
  // return void.
  void checkDataRoundTrip() {
    auto txBlob = tx->getTransactionData();
    auto tx2 = createTransaction(txBlob);
    ASSERT_EQ(txBlob, tx2->getTransactionData());
  }

  AccountKeys sender;
  std::unique_ptr<ITransaction> tx;
  // Hash last seen by checkHashChanged, or that of the empty transaction before its first call.
  Crypto::Hash txHash;
};

}  // namespace

// Even without inputs or outputs a transaction has a public key, and the key and hash must both
// survive the reload.
TEST_F(TransactionApi, createEmptyReload) {
  auto hash = tx->getTransactionHash();
  auto pk = tx->getTransactionPublicKey();
  checkDataRoundTrip();
  auto reloaded = reloadedTx(tx);
  ASSERT_EQ(pk, reloaded->getTransactionPublicKey());
  ASSERT_EQ(hash, reloaded->getTransactionHash());
}

// Follows a key input from adding to signing. The input is valid as soon as it is added, while the
// signatures are valid only after signKeyInput.
TEST_F(TransactionApi, addAndSignInput) {
  ASSERT_EQ(0u, tx->getInputCount());
  ASSERT_EQ(0u, tx->getInputTotalAmount());

  TransactionTypes::InputKeyInfo info = makeKeyInputInfo();
  KeyPair ephKeys;
  // addInput fills ephKeys with the one-time keys of this input. They must be kept, because
  // signKeyInput needs the same pair.
  size_t index = tx->addInput(sender, info, ephKeys);

  ASSERT_EQ(0u, index);
  ASSERT_EQ(1u, tx->getInputCount());
  ASSERT_EQ(1000u, tx->getInputTotalAmount());
  ASSERT_EQ(TransactionTypes::InputType::Key, tx->getInputType(index));
  ASSERT_EQ(1u, tx->getRequiredSignaturesCount(index));

  ASSERT_TRUE(tx->validateInputs());
  ASSERT_FALSE(tx->validateSignatures());

  tx->signKeyInput(index, info, ephKeys);
  ASSERT_TRUE(tx->validateSignatures());

  auto txBlob = tx->getTransactionData();
  ASSERT_FALSE(txBlob.empty());

  EXPECT_NO_FATAL_FAILURE(checkHashChanged());
}

// The input asks for 3 signatures, so validation fails after the first and passes after the third.
// The accounts are random and no output naming them is supplied, so validateSignatures works from
// the transaction alone here.
TEST_F(TransactionApi, addAndSignInputMsig) {
  MultisignatureInput inputMsig;
  inputMsig.amount = 1000;
  inputMsig.signatureCount = 3;
  inputMsig.outputIndex = 0;
  inputMsig.term = 0;
  size_t index = tx->addInput(inputMsig);

  ASSERT_EQ(0u, index);
  ASSERT_EQ(1u, tx->getInputCount());
  ASSERT_EQ(1000u, tx->getInputTotalAmount());
  ASSERT_EQ(TransactionTypes::InputType::Multisignature, tx->getInputType(index));
  ASSERT_EQ(3u, tx->getRequiredSignaturesCount(index));

  KeyPair kp;
  Crypto::crypto_ops::generate_keys(kp.publicKey, kp.secretKey);
  // Only the public half is used: it stands for the key of the transaction being spent, and each
  // signer must be given the same one.
  auto srcTxKey = kp.publicKey;
  AccountKeys accounts[] = {generateAccountKeys(), generateAccountKeys(), generateAccountKeys()};

  tx->signMultisignatureInput(index, srcTxKey, 0, accounts[0]);
  ASSERT_FALSE(tx->validateSignatures());

  tx->signMultisignatureInput(index, srcTxKey, 0, accounts[1]);
  tx->signMultisignatureInput(index, srcTxKey, 0, accounts[2]);
  ASSERT_TRUE(tx->validateSignatures());

  ASSERT_FALSE(tx->getTransactionData().empty());
  EXPECT_NO_FATAL_FAILURE(checkHashChanged());
}

// An output to a plain address is of type Key; it adds its amount to the total and changes the
// hash.
TEST_F(TransactionApi, addOutputKey) {
  ASSERT_EQ(0u, tx->getOutputCount());
  ASSERT_EQ(0u, tx->getOutputTotalAmount());

  size_t index = tx->addOutput(1000, sender.address);

  ASSERT_EQ(0u, index);
  ASSERT_EQ(1u, tx->getOutputCount());
  ASSERT_EQ(1000u, tx->getOutputTotalAmount());
  ASSERT_EQ(TransactionTypes::OutputType::Key, tx->getOutputType(index));

  EXPECT_NO_FATAL_FAILURE(checkHashChanged());
}

TEST_F(TransactionApi, addOutputMsig) {
  ASSERT_EQ(0u, tx->getOutputCount());
  ASSERT_EQ(0u, tx->getOutputTotalAmount());

  std::vector<AccountPublicAddress> to;
  AccountKeys accounts[] = {generateAccountKeys(), generateAccountKeys(), generateAccountKeys()};
  for (const auto& account : accounts) {
    to.push_back(account.address);
  }

  // Any 2 of the 3 accounts can spend this output, and its term is 0. It is a single output, so
  // the total grows by 1000 and not by 1000 for each account.
  size_t index = tx->addOutput(1000, to, 2, 0);

  ASSERT_EQ(0u, index);
  ASSERT_EQ(1u, tx->getOutputCount());
  ASSERT_EQ(1000u, tx->getOutputTotalAmount());
  ASSERT_EQ(TransactionTypes::OutputType::Multisignature, tx->getOutputType(index));

  EXPECT_NO_FATAL_FAILURE(checkHashChanged());
}

// Adding outputs needs the transaction secret key, which the serialized data does not carry. The
// original can add outputs, but its reloaded copy refuses until the key is given back.
TEST_F(TransactionApi, secretKey) {
  tx->addOutput(1000, sender.address);
  ASSERT_EQ(1000u, tx->getOutputTotalAmount());

  auto tx2 = reloadedTx(tx);
  ASSERT_ANY_THROW(tx2->addOutput(1000, sender.address));

  Crypto::SecretKey txSecretKey;
  ASSERT_TRUE(tx->getTransactionSecretKey(txSecretKey));

  KeyPair kp;
  Crypto::crypto_ops::generate_keys(kp.publicKey, kp.secretKey);
  Crypto::SecretKey sk = kp.secretKey;
  // An unrelated key is rejected, because it does not belong to the public key already in the
  // transaction.
  ASSERT_ANY_THROW(tx2->setTransactionSecretKey(sk));

  tx2->setTransactionSecretKey(txSecretKey);

  // With the right key restored the copy can grow again: the reloaded 1000 plus 500 gives 1500.
  tx2->addOutput(500, sender.address);
  ASSERT_EQ(1500u, tx2->getOutputTotalAmount());
}

// The prefix hash covers the outputs, so adding one changes it, and a reload yields the same
// value.
TEST_F(TransactionApi, prefixHash) {
  auto hash = tx->getTransactionPrefixHash();
  tx->addOutput(1000, sender.address);
  ASSERT_NE(hash, tx->getTransactionPrefixHash());
  hash = tx->getTransactionPrefixHash();
  ASSERT_EQ(hash, reloadedTx(tx)->getTransactionPrefixHash());
}

TEST_F(TransactionApi, findOutputs) {
  AccountKeys accounts[] = {generateAccountKeys(), generateAccountKeys(), generateAccountKeys()};

  tx->addOutput(1111, accounts[0].address);
  tx->addOutput(2222, accounts[1].address);
  tx->addOutput(3333, accounts[2].address);

  std::vector<uint32_t> outs;
  uint64_t amount = 0;
  // Needs only the address and the viewing secret key, not the spending one. outs receives
  // positions within the transaction, so the third output is reported as 2, and amount holds the
  // sum for this account alone.
  tx->getAccountOutputs(accounts[2].address, accounts[2].viewingSecretKey, outs, amount);

  ASSERT_EQ(1u, outs.size());
  ASSERT_EQ(2u, outs[0]);
  ASSERT_EQ(3333u, amount);
}

// Reading fails while no id is set. Once set, the id changes the hash and is also found in a
// reloaded copy, so it is part of the serialized data.
TEST_F(TransactionApi, setGetPaymentId) {
  Crypto::Hash paymentId;
  fillRandomBytes(paymentId);

  ASSERT_FALSE(tx->getPaymentId(paymentId));

  tx->setPaymentId(paymentId);
  EXPECT_NO_FATAL_FAILURE(checkHashChanged());

  Crypto::Hash paymentId2;
  ASSERT_TRUE(tx->getPaymentId(paymentId2));
  ASSERT_EQ(paymentId, paymentId2);

  auto tx2 = reloadedTx(tx);
  Crypto::Hash paymentId3;
  ASSERT_TRUE(tx2->getPaymentId(paymentId3));
  ASSERT_EQ(paymentId, paymentId3);
}

TEST_F(TransactionApi, setExtraNonce) {
  auto extraNonce = Common::asBinaryArray("Hello, world");
  std::vector<uint8_t> s;

  ASSERT_FALSE(tx->getExtraNonce(s));
  tx->setExtraNonce(extraNonce);

  ASSERT_TRUE(tx->getExtraNonce(s));
  ASSERT_EQ(extraNonce, s);

  // Emptied so that the next comparison cannot pass on bytes left from the first read.
  s.clear();
  ASSERT_TRUE(reloadedTx(tx)->getExtraNonce(s));
  ASSERT_EQ(extraNonce, s);
}

TEST_F(TransactionApi, appendExtra) {
  std::vector<uint8_t> ba;
  ba.resize(100);
  for (size_t i = 0; i < ba.size(); ++i) {
    // The size of 100 keeps every index below 256, so the cast loses nothing and each byte differs
    // from the others.
    ba[i] = static_cast<uint8_t>(i);
  }

  // This local transaction hides the fixture's member of the same name for the rest of the check.
  auto tx = createTransaction();
  auto extra = tx->getFullExtra();
  ASSERT_FALSE(extra.empty());

  tx->appendExtra(ba);
  auto newExtra = tx->getFullExtra();
  ASSERT_EQ(ba.size() + extra.size(), newExtra.size());
  // The appended bytes must follow the old extra unchanged, so the comparison starts at the old
  // length; the sizes were compared first, which keeps it within the buffer.
  ASSERT_EQ(0, memcmp(newExtra.data() + extra.size(), ba.data(), ba.size()));
}

// Adding the same output twice is not refused by addInput; it is validateInputs that finds the
// repetition, so callers have to ask it.
TEST_F(TransactionApi, doubleSpendInTransactionKey) {
  TransactionTypes::InputKeyInfo info = makeKeyInputInfo();
  KeyPair ephKeys;
  tx->addInput(sender, info, ephKeys);
  ASSERT_TRUE(tx->validateInputs());
  // The same output spent again in the same transaction.
  tx->addInput(sender, info, ephKeys);
  ASSERT_FALSE(tx->validateInputs());
}

// The same rule for multisignature inputs, which carry no key image: here amount and outputIndex
// repeat. No signature is needed, since only the inputs are validated.
TEST_F(TransactionApi, doubleSpendInTransactionMultisignature) {
  MultisignatureInput inputMsig;
  inputMsig.amount = 1000;
  inputMsig.signatureCount = 0;
  inputMsig.outputIndex = 2;
  inputMsig.term = 0;

  tx->addInput(inputMsig);
  ASSERT_TRUE(tx->validateInputs());
  tx->addInput(inputMsig);
  ASSERT_FALSE(tx->validateInputs());
}

TEST_F(TransactionApi, unableToModifySignedTransaction) {
  MultisignatureInput inputMsig;
  inputMsig.amount = 1000;
  // Two signatures are required, so that after the first one there is still room for another to be
  // accepted at the end.
  inputMsig.signatureCount = 2;
  inputMsig.outputIndex = 0;
  inputMsig.term = 0;
  size_t index = tx->addInput(inputMsig);

  KeyPair kp;
  Crypto::crypto_ops::generate_keys(kp.publicKey, kp.secretKey);
  auto srcTxKey = kp.publicKey;

  tx->signMultisignatureInput(index, srcTxKey, 0, generateAccountKeys());

  // From the first signature on, changes of the signed part are refused.
  ASSERT_ANY_THROW(tx->addInput(inputMsig));
  ASSERT_ANY_THROW(tx->addOutput(500, sender.address));

  Crypto::Hash paymentId{};
  ASSERT_ANY_THROW(tx->setPaymentId(paymentId));
  ASSERT_ANY_THROW(tx->setExtraNonce(Common::asBinaryArray("smth")));

  // Further signatures are still accepted.
  tx->signMultisignatureInput(index, srcTxKey, 0, generateAccountKeys());

  EXPECT_NO_FATAL_FAILURE(checkHashChanged());
}

// The input is signed before the reload, so its fields are read back from data that also holds a
// signature. The four values all differ, so two swapped fields would be noticed.
TEST_F(TransactionApi, deserializeTransactionInputMultisignature) {
  MultisignatureInput inputMsig;
  inputMsig.amount = 1000;
  inputMsig.signatureCount = 1;
  inputMsig.outputIndex = 3;
  inputMsig.term = 4235;
  size_t index = tx->addInput(inputMsig);

  auto srcTxKey = generateKeyPair().publicKey;
  tx->signMultisignatureInput(index, srcTxKey, 0, sender);

  auto tx2 = reloadedTx(tx);
  MultisignatureInput restoredMsig;
  tx2->getMultisignatureInput(index, restoredMsig);

  // EXPECT carries on after a mismatch, so one run shows every field that was not restored.
  EXPECT_EQ(inputMsig.amount, restoredMsig.amount);
  EXPECT_EQ(inputMsig.outputIndex, restoredMsig.outputIndex);
  EXPECT_EQ(inputMsig.signatureCount, restoredMsig.signatureCount);
  EXPECT_EQ(inputMsig.term, restoredMsig.term);
}

// A reload must keep the amount, the signature count and the term of a multisignature output. The
// amount comes back through its own argument, beside the output record.
TEST_F(TransactionApi, deserializeTransactionOutputMultisignature) {
  std::vector<AccountPublicAddress> to;
  for (int i = 0; i < 3; ++i) {
    to.push_back(generateAccountKeys().address);
  }

  const uint64_t AMOUNT = 82435;
  const size_t REQUIRED_SIGNATURES = 3;
  const uint32_t TERM = 82835;

  size_t index = tx->addOutput(AMOUNT, to, REQUIRED_SIGNATURES, TERM);

  auto tx2 = reloadedTx(tx);
  MultisignatureOutput msigOutput;
  uint64_t outAmount;
  tx2->getMultisignatureOutput(index, msigOutput, outAmount);

  EXPECT_EQ(REQUIRED_SIGNATURES, msigOutput.requiredSignatureCount);
  EXPECT_EQ(AMOUNT, outAmount);
  EXPECT_EQ(TERM, msigOutput.term);
}
