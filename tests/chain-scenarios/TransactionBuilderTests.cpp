// The scenarios' transaction builder: version rule, transaction keys, output derivation
// indexes, ring offsets and signatures that verify.
#include <gtest/gtest.h>

#include <list>
#include <vector>

#include "chain-scenarios/TransactionBuilder.h"
#include "chain/Account.h"
#include "chain/TransactionExtra.h"
#include "chain/TransactionUtils.h"
#include "crypto/crypto.h"
#include "logging/LoggerGroup.h"
#include "scenario-driver/BlockFactory.h"

using namespace Quorvel;

namespace {

// Gives each test a default currency, three fresh accounts and a key pair standing for the
// transaction that funded a multisignature output. No node is involved: the tests recompute keys
// and check signatures directly with the crypto functions.
class TransactionBuilderTest : public testing::Test {
protected:
  // The currency is built from the logger, so logger has to stay declared before currency; members
  // are initialized in declaration order.
  TransactionBuilderTest() : currency(CurrencyBuilder(logger).currency()) {
    for (AccountBase* account : {&alice, &bob, &carol}) {
      account->generate();
    }
  }

  // The one-time key of output `index` of a transaction with key pair `txKeys` to `to`.
  Crypto::PublicKey expectedKey(const KeyPair& txKeys, const AccountBase& to, size_t index) {
    // Repeats the sender's derivation outside the builder, so a wrong index or a wrong key in
    // fillOutputs shows up as a mismatch.
    Crypto::KeyDerivation derivation;
    Crypto::PublicKey key;
    Crypto::generate_key_derivation(to.getAccountKeys().address.viewingPublicKey, txKeys.secretKey,
                                    derivation);
    Crypto::derive_public_key(derivation, index, to.getAccountKeys().address.spendingPublicKey, key);
    return key;
  }

  // A spendable multisignature output described from the signer's side. The funding transaction
  // does not exist; its public key and the position 0 are all that the signers' key derivation
  // needs.
  TransactionBuilder::MultisignatureSource source(const std::vector<AccountKeys>& signers) {
    TransactionBuilder::MultisignatureSource s;
    s.input.amount = 17000000;
    s.input.signatureCount = static_cast<uint8_t>(signers.size());
    s.keys = signers;
    s.sourceTxPublicKey = fundingKeys.publicKey;
    s.sourceOutputPosition = 0;
    return s;
  }

  Logging::LoggerGroup logger;
  Currency currency;
  AccountBase alice, bob, carol;
  // The lambda is called on the spot, so each test's fixture gets its own funding key pair.
  KeyPair fundingKeys = [] {
    KeyPair keys;
    Crypto::generate_keys(keys.publicKey, keys.secretKey);
    return keys;
  }();
};

}  // namespace

// Adding a multisignature part raises the version to 2 by itself, and a later setVersion overrides
// even that.
TEST_F(TransactionBuilderTest, LastVersionCallWins) {
  TransactionBuilder plain(currency);
  EXPECT_EQ(1u, plain.build().version);
  TransactionBuilder withOutput(currency);
  withOutput.addMultisignatureOut(5, {alice.getAccountKeys()}, 1, 0);
  EXPECT_EQ(2u, withOutput.build().version);
  TransactionBuilder withInput(currency);
  withInput.addMultisignatureInput(source({bob.getAccountKeys()}));
  EXPECT_EQ(2u, withInput.build().version);
  withInput.setVersion(1);
  EXPECT_EQ(1u, withInput.build().version);
  // 0x102 is 258; the cast in build() keeps the low byte, which is 2.
  withInput.setVersion(0x102);  // the low byte
  EXPECT_EQ(2u, withInput.build().version);
}

// Two builds in a row must publish the same transaction key, because build() generates none;
// newTxKeys and setTxKeys are the two ways to change it.
TEST_F(TransactionBuilderTest, TransactionKeyStaysUntilReplaced) {
  TransactionBuilder builder(currency, 42);
  const Transaction a = builder.build();
  const Transaction b = builder.build();
  EXPECT_EQ(42u, a.lockUntil);
  EXPECT_TRUE(getTransactionPublicKeyFromExtra(a.extra) == getTransactionPublicKeyFromExtra(b.extra));
  EXPECT_TRUE(getTransactionPublicKeyFromExtra(a.extra) == builder.getTxKeys().publicKey);
  builder.newTxKeys();
  EXPECT_FALSE(getTransactionPublicKeyFromExtra(builder.build().extra) ==
               getTransactionPublicKeyFromExtra(a.extra));
  builder.setTxKeys(fundingKeys);
  EXPECT_TRUE(getTransactionPublicKeyFromExtra(builder.build().extra) == fundingKeys.publicKey);
}

TEST_F(TransactionBuilderTest, KeyOutputsComeFirstAndMultisignatureKeysShareTheirIndex) {
  TransactionBuilder builder(currency);
  // Added first on purpose: the output must still come third, after both key outputs, and so take
  // derivation index 2.
  builder.addMultisignatureOut(300, {alice.getAccountKeys(), bob.getAccountKeys(), carol.getAccountKeys()}, 2,
                               7);
  builder.addOutput({100, alice.getAccountKeys().address});
  builder.addOutput({200, bob.getAccountKeys().address});
  const Transaction tx = builder.build();
  const KeyPair keys = builder.getTxKeys();
  ASSERT_EQ(3u, tx.outputs.size());
  // boost::get on a reference throws bad_get when the output has another type, so these lines
  // check the order of the kinds as well as the keys.
  EXPECT_TRUE(boost::get<KeyOutput>(tx.outputs[0].target).key == expectedKey(keys, alice, 0));
  EXPECT_TRUE(boost::get<KeyOutput>(tx.outputs[1].target).key == expectedKey(keys, bob, 1));
  const auto& multisig = boost::get<MultisignatureOutput>(tx.outputs[2].target);
  EXPECT_EQ(300u, tx.outputs[2].amount);
  EXPECT_EQ(2u, multisig.requiredSignatureCount);
  EXPECT_EQ(7u, multisig.term);
  ASSERT_EQ(3u, multisig.keys.size());
  // All three keys use index 2, the position of the output itself. Had the builder counted keys
  // instead of outputs, Bob's key would have used 3 and Carol's 4.
  EXPECT_TRUE(multisig.keys[0] == expectedKey(keys, alice, 2));
  EXPECT_TRUE(multisig.keys[1] == expectedKey(keys, bob, 2));
  EXPECT_TRUE(multisig.keys[2] == expectedKey(keys, carol, 2));
}

TEST_F(TransactionBuilderTest, MultisignatureInputsAreSignedByEachSignerInOrder) {
  for (size_t signers : {size_t(1), size_t(2)}) {
    std::vector<AccountKeys> keys{bob.getAccountKeys(), carol.getAccountKeys()};
    // Cuts the list to the first signers: Bob alone in the first round, Bob and Carol in the
    // second.
    keys.resize(signers);
    TransactionBuilder builder(currency);
    builder.addMultisignatureInput(source(keys));
    builder.addOutput({100, alice.getAccountKeys().address});
    const Transaction tx = builder.build();
    ASSERT_EQ(1u, tx.signatures.size());
    ASSERT_EQ(signers, tx.signatures[0].size());
    // Hashes what build() signed: the prefix without the signatures, recomputed from the finished
    // transaction.
    const Crypto::Hash prefixHash = getObjectHash(static_cast<const TransactionPrefix&>(tx));
    for (size_t i = 0; i < signers; ++i) {
      // The signer's one-time key of the funding output.
      const AccountBase& signer = i == 0 ? bob : carol;
      // Index 0 matches sourceOutputPosition in source(), and fundingKeys takes the place of the
      // builder's own keys because the output being spent belongs to the funding transaction.
      // Checking entry i against signer i also proves the order.
      const Crypto::PublicKey oneTime = expectedKey(fundingKeys, signer, 0);
      EXPECT_TRUE(Crypto::check_signature(prefixHash, oneTime, tx.signatures[0][i])) << i;
    }
    EXPECT_EQ(17000000u, boost::get<MultisignatureInput>(tx.inputs[0]).amount);
  }
}

TEST_F(TransactionBuilderTest, KeyInputsCarryRelativeOffsetsAndAValidRing) {
  // Three base transactions of one miner; the middle one's output is spent.
  test_generator factory(currency);
  AccountBase miner;
  miner.generate();
  Block blocks[3];
  factory.constructBlock(blocks[0], miner, 1338224400);
  factory.constructBlock(blocks[1], blocks[0], miner, {});
  factory.constructBlock(blocks[2], blocks[1], miner, {});

  TransactionSourceEntry entry;
  // Made-up global indexes; no chain is there to compare them with. They are uneven so that the
  // relative form, 4, 9 - 4 = 5 and 15 - 9 = 6, cannot be mistaken for the absolute one.
  const uint32_t globalIndexes[3] = {4, 9, 15};
  for (size_t i = 0; i < 3; ++i) {
    entry.ringMembers.push_back(
        {globalIndexes[i], boost::get<KeyOutput>(blocks[i].baseTransaction.outputs[0].target).key});
  }
  // Position within the ring, not a global index. The transaction key, output index and amount
  // below must describe this same member, blocks[1], or the derived secret would not fit the ring
  // key at position 1.
  entry.realMemberIndex = 1;
  entry.sourceTransactionKey = getTransactionPublicKeyFromExtra(blocks[1].baseTransaction.extra);
  entry.sourceOutputIndex = 0;
  entry.amount = blocks[1].baseTransaction.outputs[0].amount;

  TransactionBuilder builder(currency);
  // The amount going out equals the amount coming in, so the transfer leaves no fee.
  builder.setInput({entry}, miner.getAccountKeys()).addOutput({entry.amount, alice.getAccountKeys().address});
  const Transaction tx = builder.build();
  const KeyInput& input = boost::get<KeyInput>(tx.inputs.at(0));
  EXPECT_EQ((std::vector<uint32_t>{4, 5, 6}), input.ringOffsets);
  ASSERT_EQ(3u, tx.signatures.at(0).size());
  // Built from the test's own entry, in the order the builder signed; verification depends on that
  // order.
  std::vector<const Crypto::PublicKey*> ring;
  for (const auto& member : entry.ringMembers) {
    ring.push_back(&member.second);
  }
  const Crypto::Hash prefixHash = getObjectHash(static_cast<const TransactionPrefix&>(tx));
  EXPECT_TRUE(
      Crypto::check_ring_signature(prefixHash, input.spentKeyImage, ring.data(), 3, tx.signatures[0].data()));

  // A real position outside the ring gives signatures that never verify.
  builder.m_keySources[0].realMemberIndex = 3;
  // The builder holds its own copy of the entry, so the ring pointers above still refer to the
  // unchanged members and stay usable for this second check.
  const Transaction bad = builder.build();
  EXPECT_FALSE(Crypto::check_ring_signature(getObjectHash(static_cast<const TransactionPrefix&>(bad)),
                                            boost::get<KeyInput>(bad.inputs[0]).spentKeyImage, ring.data(), 3,
                                            bad.signatures[0].data()));
}
