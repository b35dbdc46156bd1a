/*
 * Builds, signs and scans transactions without a chain. Miner transactions made by
 * constructMinerTx serve as funding; soleSource or a hand-built ring turns one of their outputs
 * into a source, constructTransaction signs a transfer from it, and lookup_acc_outs shows which
 * account finds which outputs. The link between these steps is the transaction public key in the
 * extra: together with the output index it leads to the one-time output key, the secret that
 * spends it and its key image. The last tests cover the offset and amount helpers on their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "TestLogger.h"
#include "chain/Account.h"
#include "chain/Currency.h"
#include "chain/TransactionExtra.h"
#include "chain/TransactionUtils.h"
#include "crypto/crypto.h"

namespace {

using namespace Quorvel;

// Adding this value modulo 2^64 is the same as subtracting 1, which the wrapped sums below make
// use of.
const uint64_t MAX = std::numeric_limits<uint64_t>::max();

class TransactionTest : public testing::Test {
protected:
  AccountBase newAccount() {
    AccountBase account;
    account.generate();
    return account;
  }

  // Median, generated coins, block size and fee are all zero, so the full base reward is paid.
  // With maxOuts 1 it comes as one output, with 0 it is split into digit parts without a limit.
  // The check is EXPECT_TRUE because ASSERT_ macros return without a value and cannot be used in a
  // function that returns a Transaction.
  Transaction minerTx(const AccountBase& miner, uint32_t height = 0, size_t maxOuts = 1) {
    Transaction tx;
    EXPECT_TRUE(
        currency.constructMinerTx(height, 0, 0, 0, 0, miner.getAccountKeys().address, tx, {}, maxOuts));
    return tx;
  }

  // A source spending output `index` of `tx` alone (ring of one, global index 0).
  static TransactionSourceEntry soleSource(const Transaction& tx, size_t index) {
    TransactionSourceEntry source;
    source.ringMembers.push_back({0, boost::get<KeyOutput>(tx.outputs[index].target).key});
    source.realMemberIndex = 0;
    source.sourceTransactionKey = getTransactionPublicKeyFromExtra(tx.extra);
    // The position inside the source transaction, needed to derive the one-time key;
    // realMemberIndex is the position inside the ring, and the two are unrelated.
    source.sourceOutputIndex = index;
    source.amount = tx.outputs[index].amount;
    return source;
  }

  static bool ringSignatureVerifies(const Transaction& tx, size_t input,
                                    const std::vector<Crypto::PublicKey>& ring) {
    Crypto::Hash prefixHash;
    // The cast leaves the signatures out of the hash, as they sign the prefix and cannot cover
    // themselves. The ring must be given in the order used for signing.
    EXPECT_TRUE(getObjectHash(static_cast<const TransactionPrefix&>(tx), prefixHash));
    std::vector<const Crypto::PublicKey*> pointers;
    for (const auto& key : ring) {
      pointers.push_back(&key);
    }
    return Crypto::check_ring_signature(prefixHash, boost::get<KeyInput>(tx.inputs[input]).spentKeyImage,
                                        pointers.data(), pointers.size(), tx.signatures[input].data());
  }

  // Declared before currency because members are initialised in declaration order and the builder
  // below is given this logger.
  ChainTests::RecordingLogger log;
  Currency currency = CurrencyBuilder(log).currency();
};

// The transfer of the transaction generation check: six miner transactions form the
// ring, the second pays; the receiver finds exactly the amount, another account
// nothing, and the ring signature verifies.
TEST_F(TransactionTest, transferIsFoundByItsReceiverAndItsRingSignatureVerifies) {
  std::vector<AccountBase> miners;
  std::vector<Transaction> minerTxs;
  for (int i = 0; i < 6; ++i) {
    miners.push_back(newAccount());
  }
  const AccountBase receiver1 = newAccount();
  const AccountBase receiver2 = newAccount();
  for (int i = 0; i < 6; ++i) {
    Transaction tx;
    currency.constructMinerTx(0, 0, 0, i == 0 ? 10 : 0, 0, miners[i].getAccountKeys().address, tx, {}, 1);
    minerTxs.push_back(tx);
  }

  TransactionSourceEntry source;
  std::vector<Crypto::PublicKey> ring;
  for (uint32_t i = 0; i < 6; ++i) {
    const auto& key = boost::get<KeyOutput>(minerTxs[i].outputs[0].target).key;
    source.ringMembers.push_back({i, key});
    ring.push_back(key);
  }
  // The signer, the source transaction key and the output index must all belong to this ring
  // member: miner 1, transaction 1, output 0. The other five are decoys.
  source.realMemberIndex = 1;
  source.sourceTransactionKey = getTransactionPublicKeyFromExtra(minerTxs[1].extra);
  source.sourceOutputIndex = 0;
  // Not the real output's amount, which is a whole block reward; construction takes source amounts
  // as given, and 1 in against 1 out leaves no fee.
  source.amount = 1;

  TransactionDestinationEntry destination;
  destination.amount = 1;
  destination.recipient = receiver1.getAccountKeys().address;

  Transaction tx;
  ASSERT_TRUE(
      constructTransaction(miners[1].getAccountKeys(), {source}, {destination}, {}, 0, {}, tx, 0, log));
  ASSERT_EQ(1u, tx.inputs.size());
  ASSERT_EQ(6u, tx.signatures[0].size());
  EXPECT_TRUE(ringSignatureVerifies(tx, 0, ring));

  const Crypto::PublicKey txKey = getTransactionPublicKeyFromExtra(tx.extra);
  std::vector<size_t> outs;
  uint64_t money = 0;
  ASSERT_TRUE(lookup_acc_outs(receiver1.getAccountKeys(), tx, txKey, outs, money));
  EXPECT_EQ(1u, money);
  EXPECT_EQ(std::vector<size_t>{0}, outs);
  // outs still holds the index found for receiver1, so the empty result below also shows that a
  // scan clears what it is given.
  ASSERT_TRUE(lookup_acc_outs(receiver2.getAccountKeys(), tx, txKey, outs, money));
  EXPECT_EQ(0u, money);
  EXPECT_TRUE(outs.empty());

  // Any change to the signed transaction breaks the signature.
  Transaction tampered = tx;
  tampered.outputs[0].amount = 2;
  EXPECT_FALSE(ringSignatureVerifies(tampered, 0, ring));
  // Swaps two decoys and leaves the real member in place; the signature depends on the order of
  // the keys, not just on the set.
  std::swap(ring[0], ring[2]);
  EXPECT_FALSE(ringSignatureVerifies(tx, 0, ring));
}

TEST_F(TransactionTest, transferSpendsEachSourceOnceAndPaysDestinationsInOrder) {
  const AccountBase sender = newAccount();
  const Transaction funding = minerTx(sender, 0, 0);
  ASSERT_GE(funding.outputs.size(), 3u);
  const AccountBase a = newAccount();
  const AccountBase b = newAccount();

  std::vector<TransactionSourceEntry> sources = {soleSource(funding, 2), soleSource(funding, 0)};
  // Putting a decoy in front moves the real output from position 0 to 1, so realMemberIndex must
  // be set to 1 afterwards. The finished ring is outputs 1, 2 and 0 of the funding transaction
  // under global indexes 0, 7 and 9.
  sources[0].ringMembers.insert(sources[0].ringMembers.begin(),
                                {0, boost::get<KeyOutput>(funding.outputs[1].target).key});
  sources[0].ringMembers[1].first = 7;
  sources[0].ringMembers.push_back({9, boost::get<KeyOutput>(funding.outputs[0].target).key});
  sources[0].realMemberIndex = 1;
  const uint64_t in = sources[0].amount + sources[1].amount;

  const std::vector<TransactionDestinationEntry> destinations = {{in / 4, b.getAccountKeys().address},
                                                                 {in / 2, a.getAccountKeys().address},
                                                                 {5, b.getAccountKeys().address}};

  Transaction tx;
  ASSERT_TRUE(constructTransaction(sender.getAccountKeys(), sources, destinations, {}, 0, {}, tx, 42, log));
  EXPECT_EQ(1, tx.version);
  EXPECT_EQ(42u, tx.lockUntil);
  ASSERT_EQ(2u, tx.inputs.size());
  const auto& first = boost::get<KeyInput>(tx.inputs[0]);
  EXPECT_EQ(sources[0].amount, first.amount);
  // Offsets are stored as distances: 0, then 7 - 0 = 7, then 9 - 7 = 2.
  EXPECT_EQ((std::vector<uint32_t>{0, 7, 2}), first.ringOffsets);

  // Rebuilds the image of the first source from the sender's keys; the index 2 passed below is the
  // output's place in the funding transaction, not its ring position 1.
  KeyPair ephemeral;
  Crypto::KeyImage image;
  ASSERT_TRUE(generate_key_image_helper(
      sender.getAccountKeys(), getTransactionPublicKeyFromExtra(funding.extra), 2, ephemeral, image));
  EXPECT_EQ(image, first.spentKeyImage);
  EXPECT_NE(first.spentKeyImage, boost::get<KeyInput>(tx.inputs[1]).spentKeyImage);
  EXPECT_TRUE(ringSignatureVerifies(tx, 0,
                                    {boost::get<KeyOutput>(funding.outputs[1].target).key,
                                     boost::get<KeyOutput>(funding.outputs[2].target).key,
                                     boost::get<KeyOutput>(funding.outputs[0].target).key}));

  ASSERT_EQ(3u, tx.outputs.size());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(destinations[i].amount, tx.outputs[i].amount);
  }
  std::vector<size_t> outs;
  uint64_t money = 0;
  ASSERT_TRUE(lookup_acc_outs(b.getAccountKeys(), tx, outs, money));
  EXPECT_EQ((std::vector<size_t>{0, 2}), outs);
  EXPECT_EQ(in / 4 + 5, money);
  ASSERT_TRUE(lookup_acc_outs(a.getAccountKeys(), tx, outs, money));
  EXPECT_EQ(std::vector<size_t>{1}, outs);

  // Whatever the destinations do not take is the fee. With sources of 400 and 6 the sum is 406,
  // the payments are 101, 203 and 5, and 97 remains.
  EXPECT_EQ(in - in / 4 - in / 2 - 5, currency.getTransactionFee(tx, 1));
}

TEST_F(TransactionTest, everyCallUsesAFreshTransactionKeyAndKeepsTheCallersExtra) {
  const AccountBase sender = newAccount();
  const Transaction funding = minerTx(sender);
  std::vector<uint8_t> extra;
  ASSERT_TRUE(createTxExtraWithPaymentId(std::string(64, 'a'), extra));

  Transaction tx1;
  Transaction tx2;
  Crypto::SecretKey secret;
  // The additional last argument receives the transaction secret key. No destinations are given,
  // which is allowed: the whole input becomes the fee.
  ASSERT_TRUE(constructTransaction(sender.getAccountKeys(), {soleSource(funding, 0)}, {}, {}, 0, extra, tx1,
                                   0, log, secret));
  ASSERT_TRUE(
      constructTransaction(sender.getAccountKeys(), {soleSource(funding, 0)}, {}, {}, 0, extra, tx2, 0, log));
  const Crypto::PublicKey key1 = getTransactionPublicKeyFromExtra(tx1.extra);
  EXPECT_NE(key1, getTransactionPublicKeyFromExtra(tx2.extra));
  Crypto::PublicKey fromSecret;
  ASSERT_TRUE(Crypto::secret_key_to_public_key(secret, fromSecret));
  EXPECT_EQ(key1, fromSecret);

  Crypto::Hash paymentId;
  ASSERT_TRUE(getPaymentIdFromTxExtra(tx1.extra, paymentId));
  // The digit a repeated 64 times makes 32 bytes of 0xaa; checking the last one shows that the id
  // survives in full beside the added key.
  EXPECT_EQ(0xaa, paymentId.data[31]);
}

// Sums are compared as the chain sums them, modulo 2^64: the integer overflow
// scenarios need such transactions built so the node can be seen refusing them.
TEST_F(TransactionTest, transactionsWithWrappedSumsBuild) {
  const AccountBase miner = newAccount();
  const AccountBase bob = newAccount();
  const AccountBase alice = newAccount();
  const uint64_t fee = currency.minimumFee();
  const Transaction funding = minerTx(miner, 0, 0);
  size_t index = 0;
  // Skips outputs not above the fee, so that source.amount - fee below is positive and does not
  // wrap.
  while (funding.outputs[index].amount <= fee) {
    ++index;
  }
  const TransactionSourceEntry source = soleSource(funding, index);

  const auto& bobAddress = bob.getAccountKeys().address;
  Transaction t1;
  // Modulo 2^64 the outputs count as -1, -2 and amount + 3 - fee, which add up to amount - fee.
  // The sum therefore passes the comparison with the input although two of the outputs are near
  // 2^64.
  ASSERT_TRUE(
      constructTransaction(miner.getAccountKeys(), {source},
                           {{MAX, bobAddress}, {MAX - 1, bobAddress}, {source.amount + 3 - fee, bobAddress}},
                           {}, 0, {}, t1, 0, log));
  EXPECT_EQ(source.amount - fee, get_outs_money_amount(t1));

  std::vector<TransactionSourceEntry> sources = {soleSource(t1, 0), soleSource(t1, 1)};
  const auto& aliceAddress = alice.getAccountKeys().address;
  Transaction t2;
  // The inputs MAX and MAX - 1 wrap to MAX - 2. The two outputs wrap to MAX - 1 - 2 * fee, which
  // is no more than that once the fee is at least 1.
  ASSERT_TRUE(constructTransaction(bob.getAccountKeys(), sources,
                                   {{MAX - fee, aliceAddress}, {MAX - fee, aliceAddress}}, {}, 0, {}, t2, 0,
                                   log));
  uint64_t inputs = 0;
  ASSERT_TRUE(get_inputs_money_amount(t2, inputs));
  EXPECT_EQ(MAX - 2, inputs);
}

TEST_F(TransactionTest, sourceAmountsAreTakenAsGiven) {
  const AccountBase sender = newAccount();
  const Transaction funding = minerTx(sender);
  TransactionSourceEntry source = soleSource(funding, 0);
  // Overwrites the amount taken from the funding output. Construction does not compare the two; it
  // puts the stated amount into the input.
  source.amount = 3 * currency.coin();
  Transaction tx;
  ASSERT_TRUE(constructTransaction(sender.getAccountKeys(), {source},
                                   {{currency.coin(), sender.getAccountKeys().address}}, {}, 0, {}, tx, 0,
                                   log));
  EXPECT_EQ(3 * currency.coin(), boost::get<KeyInput>(tx.inputs[0]).amount);
}

TEST_F(TransactionTest, constructionRefusesWhatCannotBeSigned) {
  const AccountBase sender = newAccount();
  const AccountBase other = newAccount();
  const Transaction funding = minerTx(sender);
  const TransactionSourceEntry good = soleSource(funding, 0);
  const auto& address = other.getAccountKeys().address;

  struct Case {
    const char* what;
    std::vector<TransactionSourceEntry> sources;
    std::vector<TransactionDestinationEntry> destinations;
    const AccountBase* signer;
    std::vector<tx_message_entry> messages;
  };
  TransactionSourceEntry outside = good;
  outside.realMemberIndex = 1;
  TransactionSourceEntry emptyRing = good;
  emptyRing.ringMembers.clear();
  TransactionSourceEntry badKey = good;
  // One flipped bit gives a different transaction key, so the key derived for output 0 no longer
  // matches the real ring member.
  badKey.sourceTransactionKey.data[0] ^= 1;
  AccountPublicAddress badAddress = address;
  badAddress.viewingPublicKey = Crypto::PublicKey{};
  for (uint8_t y = 2; Crypto::check_key(badAddress.viewingPublicKey); ++y) {
    badAddress.viewingPublicKey.data[0] = y;
  }

  // Rows about the source have no destinations, which is valid as such, so the amounts cannot be
  // the cause of their failure. In the wrapped row MAX + amount + 2 is amount + 1 modulo 2^64, one
  // more than the input.
  const Case cases[] = {
      {"outputs exceed inputs", {good}, {{good.amount + 1, address}}, &sender, {}},
      {"wrapped outputs exceed inputs", {good}, {{MAX, address}, {good.amount + 2, address}}, &sender, {}},
      {"real member outside the ring", {outside}, {}, &sender, {}},
      {"empty ring", {emptyRing}, {}, &sender, {}},
      {"sender does not own the real output", {good}, {}, &other, {}},
      {"source key changed", {badKey}, {}, &sender, {}},
      {"destination key not a point", {good}, {{1, badAddress}}, &sender, {}},
      {"messages", {good}, {}, &sender, {tx_message_entry{"hi", false, address}}},
  };
  for (const auto& c : cases) {
    Transaction tx;
    EXPECT_FALSE(constructTransaction(c.signer->getAccountKeys(), c.sources, c.destinations, c.messages, 0,
                                      {}, tx, 0, log))
        << c.what;
  }
}

TEST_F(TransactionTest, minerTransactionPaysTheRewardInDigitPartsToTheMiner) {
  const AccountBase miner = newAccount();
  const AccountBase stranger = newAccount();
  Transaction tx;
  ASSERT_TRUE(currency.constructMinerTx(7, 0, 0, 0, 300, miner.getAccountKeys().address, tx, {1, 2, 3}, 0));
  ASSERT_EQ(1u, tx.inputs.size());
  EXPECT_EQ(7u, boost::get<BaseInput>(tx.inputs[0]).height);
  // The lock counts from the height of the block that holds the transaction, so mined money stays
  // locked for the whole window.
  EXPECT_EQ(7u + currency.minedMoneyUnlockWindow(), tx.lockUntil);
  // A base input spends no earlier output, so there is nothing to sign.
  EXPECT_TRUE(tx.signatures.empty());

  const uint64_t reward = currency.baseReward() + 300;
  EXPECT_EQ(reward, get_outs_money_amount(tx));
  // The reward is 12345678123456 + 300 = 12345678123756, whose 14 digits are all non-zero; hence
  // 14 outputs, from 6 up to 10000000000000.
  ASSERT_EQ(14u, tx.outputs.size());
  for (size_t i = 1; i < tx.outputs.size(); ++i) {
    EXPECT_LT(tx.outputs[i - 1].amount, tx.outputs[i].amount);
    EXPECT_NE(currency.coin(), tx.outputs[i].amount);
  }

  std::vector<size_t> outs;
  uint64_t money = 0;
  ASSERT_TRUE(lookup_acc_outs(miner.getAccountKeys(), tx, outs, money));
  EXPECT_EQ(reward, money);
  EXPECT_EQ(tx.outputs.size(), outs.size());
  ASSERT_TRUE(lookup_acc_outs(stranger.getAccountKeys(), tx, outs, money));
  EXPECT_EQ(0u, money);

  std::vector<TransactionExtraField> fields;
  ASSERT_TRUE(parseTransactionExtra(tx.extra, fields));
  TransactionExtraNonce nonce;
  ASSERT_TRUE(findTransactionExtraFieldByType(fields, nonce));
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), nonce.nonce);
}

TEST_F(TransactionTest, maximumOutputsMergeTheLowestParts) {
  const AccountBase miner = newAccount();
  struct Case {
    size_t maxOuts;
    std::vector<uint64_t> amounts;
  };
  const uint64_t r = currency.baseReward();
  // The reward is 12345678123456, 14 digits without a zero. A limit of 13 joins the two lowest
  // parts, 6 + 50 = 56; a limit of 2 keeps the highest and joins the other 13 into 2345678123456;
  // limits of 14 or more change nothing.
  const Case cases[] = {
      {1, {r}},
      {2, {r % 10000000000000, 10000000000000}},
      {13,
       {56, 400, 3000, 20000, 100000, 8000000, 70000000, 600000000, 5000000000, 40000000000, 300000000000,
        2000000000000, 10000000000000}},
      {14,
       {6, 50, 400, 3000, 20000, 100000, 8000000, 70000000, 600000000, 5000000000, 40000000000, 300000000000,
        2000000000000, 10000000000000}},
      {100,
       {6, 50, 400, 3000, 20000, 100000, 8000000, 70000000, 600000000, 5000000000, 40000000000, 300000000000,
        2000000000000, 10000000000000}},
  };
  for (const auto& c : cases) {
    const Transaction tx = minerTx(miner, 1, c.maxOuts);
    std::vector<uint64_t> amounts;
    for (const auto& out : tx.outputs) {
      amounts.push_back(out.amount);
    }
    EXPECT_EQ(c.amounts, amounts) << "max outs " << c.maxOuts;
  }
}

// The base transaction of the block creation check: height 90, the median of its
// block-size list, a block larger than the median, a large fee, at most 11 outputs.
TEST_F(TransactionTest, realisticMinerTransactionBuilds) {
  std::vector<uint64_t> sizes = {
      80,    476,   476,   475,   475,   474,   475,   474,   474,   475,   472,   476,   476,
      475,   475,   474,   475,   474,   474,   475,   472,   476,   476,   475,   475,   474,
      475,   474,   474,   475,   9391,  476,   476,   475,   475,   474,   475,   8819,  8301,
      475,   472,   4302,  5316,  14347, 16620, 19583, 19403, 19728, 19442, 19852, 19015, 19000,
      19016, 19795, 19749, 18087, 19787, 19704, 19750, 19267, 19006, 19050, 19445, 19407, 19522,
      19546, 19788, 19369, 19486, 19329, 19370, 18853, 19600, 19110, 19320, 19746, 19474, 19474,
      19743, 19494, 19755, 19715, 19769, 19620, 19368, 19839, 19532, 23424, 28287, 30707};
  ASSERT_EQ(90u, sizes.size());
  // The median needs sorted sizes; with 90 entries it is the mean of the two middle ones,
  // positions 44 and 45 counted from zero.
  std::sort(sizes.begin(), sizes.end());
  const uint64_t median = (sizes[44] + sizes[45]) / 2;
  ASSERT_EQ(17353u, median);

  // An address of an account unrelated to the others, in the public text form.
  const std::string addressText =
      "BKmjoG3Xo6xL8jZknCSu1tZvuev6GYNT8P6L5N4RidLqW4Fucqr6xEphyr7TGwX1EiXveqNiKvQaXiBehsEwHgq9A7e7Dha";
  AccountPublicAddress address;
  ASSERT_TRUE(currency.parseAccountAddressString(addressText, address));
  EXPECT_EQ(addressText, currency.accountAddressAsString(address));

  Block block;
  ASSERT_TRUE(currency.constructMinerTx(90, median, 3553616528562147, 33094, 10000000, address,
                                        block.baseTransaction, {}, 11));
  EXPECT_LE(block.baseTransaction.outputs.size(), 11u);
  uint64_t reward = 0;
  int64_t emission = 0;
  // The same figures as above in another order: this call takes median, size, generated coins,
  // fee, height, while constructMinerTx takes height, median, generated coins, size, fee. The size
  // of 33094 lies between the median and twice it, 34706, so the block is accepted with a reduced
  // reward.
  ASSERT_TRUE(currency.getBlockReward(median, 33094, 3553616528562147, 10000000, 90, reward, emission));
  EXPECT_LT(reward, currency.baseReward());  // the size penalty applies
  // Merging parts to stay within 11 outputs must not lose any of the reward, fee included.
  EXPECT_EQ(reward, get_outs_money_amount(block.baseTransaction));

  // Twice the effective median is the limit.
  Transaction tooBig;
  EXPECT_FALSE(currency.constructMinerTx(90, median, 0, 40001, 0, address, tooBig, {}, 11));
}

TEST_F(TransactionTest, scanningNeverFailsOnBadKeys) {
  const AccountBase account = newAccount();
  Transaction tx = minerTx(account, 3, 0);

  // An output key that is not a point is simply not the account's.
  Crypto::PublicKey notPoint{};
  for (uint8_t y = 2; Crypto::check_key(notPoint); ++y) {
    notPoint.data[0] = y;
  }
  boost::get<KeyOutput>(tx.outputs[0].target).key = notPoint;
  MultisignatureOutput multisig;
  // This is a key the account can spend, yet the scan passes over it because it sits in a
  // multisignature output.
  multisig.keys.push_back(boost::get<KeyOutput>(tx.outputs[1].target).key);
  multisig.requiredSignatureCount = 1;
  tx.outputs[1].target = multisig;

  std::vector<size_t> outs;
  uint64_t money = 0;
  ASSERT_TRUE(lookup_acc_outs(account.getAccountKeys(), tx, outs, money));
  // Outputs 0 and 1 were replaced and drop out; the rest keep their positions, so the first index
  // found is 2.
  EXPECT_EQ(tx.outputs.size() - 2, outs.size());
  EXPECT_EQ(2u, outs.front());

  // An invalid transaction public key fails the scan.
  EXPECT_FALSE(lookup_acc_outs(account.getAccountKeys(), tx, notPoint, outs, money));
  // outs and money held the results of the earlier scan, so a failed scan must reset both.
  EXPECT_TRUE(outs.empty());
  EXPECT_EQ(0u, money);
  KeyPair ephemeral;
  Crypto::KeyImage image;
  EXPECT_FALSE(generate_key_image_helper(account.getAccountKeys(), notPoint, 0, ephemeral, image));
  EXPECT_FALSE(
      is_out_to_acc(account.getAccountKeys(), boost::get<KeyOutput>(tx.outputs[2].target), notPoint, 2));

  // So does an extra without any public key.
  Transaction noKey = tx;
  noKey.extra.clear();
  EXPECT_FALSE(lookup_acc_outs(account.getAccountKeys(), noKey, outs, money));

  // A never-generated account (all-zero keys) owns nothing, and nothing crashes.
  const AccountBase empty;
  ASSERT_TRUE(lookup_acc_outs(empty.getAccountKeys(), tx, outs, money));
  EXPECT_TRUE(outs.empty());
}

TEST_F(TransactionTest, neverGeneratedAccountCanBePaidAndFindsItsOutputs) {
  // Scenarios mine and pay to default-constructed accounts: all-zero keys are
  // small-order points, yet building and scanning such payments must work.
  const AccountBase empty;
  Transaction tx;
  ASSERT_TRUE(currency.constructMinerTx(7, 0, 0, 0, 0, empty.getAccountKeys().address, tx, {}, 0));
  ASSERT_FALSE(tx.outputs.empty());
  std::vector<size_t> outs;
  uint64_t money = 0;
  ASSERT_TRUE(lookup_acc_outs(empty.getAccountKeys(), tx, outs, money));
  EXPECT_EQ(tx.outputs.size(), outs.size());
  EXPECT_EQ(get_outs_money_amount(tx), money);

  const AccountBase other = newAccount();
  ASSERT_TRUE(lookup_acc_outs(other.getAccountKeys(), tx, outs, money));
  EXPECT_TRUE(outs.empty());
}

TEST_F(TransactionTest, ringsThatCannotBeSignedAreRefused) {
  // Outputs paid to all-zero keys carry a small-order part, outside the group the
  // ring signature works in: neither spending one nor mixing one in as a decoy can
  // give a valid signature, so construction must fail rather than report success.
  const AccountBase empty;
  const AccountBase sender = newAccount();
  const AccountBase receiver = newAccount();
  Transaction torsioned;
  ASSERT_TRUE(currency.constructMinerTx(7, 0, 0, 0, 0, empty.getAccountKeys().address, torsioned, {}, 0));
  const Transaction paid = minerTx(sender, 8, 0);
  const Crypto::PublicKey badKey = boost::get<KeyOutput>(torsioned.outputs[0].target).key;
  Transaction tx;

  // Pays the full amount of the source, so the refusal cannot come from the sums.
  const TransactionDestinationEntry toReceiver{torsioned.outputs[0].amount,
                                               receiver.getAccountKeys().address};
  EXPECT_FALSE(constructTransaction(empty.getAccountKeys(), {soleSource(torsioned, 0)}, {toReceiver}, {}, 0,
                                    {}, tx, 0, log));

  for (size_t real : {size_t(0), size_t(1)}) {
    SCOPED_TRACE(real);
    TransactionSourceEntry source = soleSource(paid, 0);
    // Copied out before the ring is overwritten, then put back at position real; the decoy takes
    // the other place, 1 - real.
    const auto realMember = source.ringMembers[0];
    source.ringMembers = {{0, badKey}};
    source.ringMembers.insert(source.ringMembers.begin() + real, realMember);
    // The order of these two lines matters: the first clears the decoy's index, the second gives
    // index 1 to the member in position 1, whichever it is. Both runs end with indexes 0 and 1.
    source.ringMembers[1 - real].first = 0;
    source.ringMembers[1].first = 1;
    source.realMemberIndex = real;
    const TransactionDestinationEntry pay{source.amount, receiver.getAccountKeys().address};
    EXPECT_FALSE(constructTransaction(sender.getAccountKeys(), {source}, {pay}, {}, 0, {}, tx, 0, log));

    // The same ring with a proper decoy signs.
    source.ringMembers[1 - real].second = boost::get<KeyOutput>(paid.outputs[1].target).key;
    ASSERT_TRUE(constructTransaction(sender.getAccountKeys(), {source}, {pay}, {}, 0, {}, tx, 0, log));
    EXPECT_TRUE(ringSignatureVerifies(tx, 0, {source.ringMembers[0].second, source.ringMembers[1].second}));
  }
}

TEST_F(TransactionTest, keyImagesDifferPerOutputAndMatchTheOneTimeKeys) {
  const AccountBase account = newAccount();
  const Transaction tx = minerTx(account, 1, 0);
  const Crypto::PublicKey txKey = getTransactionPublicKeyFromExtra(tx.extra);
  std::vector<Crypto::KeyImage> images;
  for (size_t i = 0; i < tx.outputs.size(); ++i) {
    KeyPair ephemeral;
    Crypto::KeyImage image;
    ASSERT_TRUE(generate_key_image_helper(account.getAccountKeys(), txKey, i, ephemeral, image));
    // The derived pair must be the one behind the output: its public half equals the output key
    // and, below, its secret half gives that public key.
    EXPECT_EQ(boost::get<KeyOutput>(tx.outputs[i].target).key, ephemeral.publicKey);
    Crypto::PublicKey fromSecret;
    ASSERT_TRUE(Crypto::secret_key_to_public_key(ephemeral.secretKey, fromSecret));
    EXPECT_EQ(ephemeral.publicKey, fromSecret);
    // The image marks an output as spent, so two outputs of one transaction sharing an image could
    // not both be spent.
    EXPECT_TRUE(std::find(images.begin(), images.end(), image) == images.end());
    images.push_back(image);
  }
}

TEST(OutputOffsets, relativeAndAbsoluteFormsAreInverse) {
  const std::vector<std::vector<uint32_t>> absolutes = {{},           {5},           {0, 0}, {3, 7, 100},
                                                        {1, 2, 3, 4}, {4294967295u}, {10, 3}};
  // The first entry stays as it is and each later one becomes the distance to its predecessor
  // modulo 2^32: 3, 7, 100 gives 3, 4, 93, and the falling pair 10, 3 gives 3 - 10 + 2^32 =
  // 4294967289.
  const std::vector<std::vector<uint32_t>> relatives = {
      {}, {5}, {0, 0}, {3, 4, 93}, {1, 1, 1, 1}, {4294967295u}, {10, 4294967289u}};
  for (size_t i = 0; i < absolutes.size(); ++i) {
    EXPECT_EQ(relatives[i], absolute_output_offsets_to_relative(absolutes[i]));
    EXPECT_EQ(absolutes[i], relative_output_offsets_to_absolute(relatives[i]));
  }
}

TEST(MoneyAmounts, outputSumsWrapAndBaseInputsHaveNoInputAmount) {
  Transaction tx;
  for (uint64_t amount : {MAX, uint64_t(2)}) {
    TransactionOutput out;
    out.amount = amount;
    tx.outputs.push_back(out);
  }
  // MAX + 2 wraps to 1, and the function has no flag to report it.
  EXPECT_EQ(1u, get_outs_money_amount(tx));

  MultisignatureInput multisig;
  multisig.amount = 10;
  KeyInput key;
  key.amount = 5;
  tx.inputs = {multisig, key};
  uint64_t money = 0;
  ASSERT_TRUE(get_inputs_money_amount(tx, money));
  EXPECT_EQ(15u, money);
  tx.inputs.push_back(BaseInput{1});
  // A base input has no amount to add, so a single one makes the whole sum fail.
  EXPECT_FALSE(get_inputs_money_amount(tx, money));
}

TEST(DecomposeAmount, splitsIntoDigitPartsWithLowDust) {
  struct Case {
    uint64_t amount;
    uint64_t threshold;
    std::vector<uint64_t> parts;
  };
  // Parts run from the lowest digit up, and zero digits give none. Low digits are joined into one
  // part while their sum stays within the threshold: 9 + 80 = 89 fits a threshold of 89, but with
  // 88 only the 9 fits and 80 becomes a part of its own.
  const Case cases[] = {
      {0, 100, {}},
      {1, 0, {1}},
      {1, 1, {1}},
      {56789, 0, {9, 80, 700, 6000, 50000}},
      {56789, 89, {89, 700, 6000, 50000}},
      {56789, 88, {9, 80, 700, 6000, 50000}},
      {56789, 1000000, {56789}},
      {1000000, 100, {1000000}},
      {10000001, 100, {1, 10000000}},
      {MAX,
       0,
       {5, 10, 600, 1000, 50000, 500000, 9000000, 700000000, 3000000000, 70000000000, 4000000000000,
        40000000000000, 700000000000000, 6000000000000000, 40000000000000000, 400000000000000000,
        8000000000000000000, 10000000000000000000ull}},
  };
  for (const auto& c : cases) {
    // The leftover entry shows that the result replaces the old content of the vector.
    std::vector<uint64_t> parts = {12345};
    decomposeAmount(c.amount, c.threshold, parts);
    EXPECT_EQ(c.parts, parts) << c.amount << " / " << c.threshold;
    uint64_t sum = 0;
    for (uint64_t p : parts) {
      sum += p;
    }
    EXPECT_EQ(c.amount, sum);
  }
}

}  // namespace
