// What peers can make the core hold and compute: transactions that come with a block serve
// that block only; transactions too large for any block, a full pool, unminable pool
// transactions; alternative blocks too large, too deep or too many; cheap rules first.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/CoreFixture.h"

namespace CoreTests {
namespace {

Crypto::KeyImage imageOf(const Transaction& tx) {
  return boost::get<KeyInput>(tx.inputs[0]).spentKeyImage;
}

block_verification_context deliver(CoreContext& c, const Block& b, const std::vector<Transaction>& txs) {
  std::vector<BinaryArray> blobs;
  for (const Transaction& tx : txs) {
    blobs.push_back(toBinaryArray(tx));
  }
  block_verification_context bvc;
  c.m_core.handleIncomingBlockWithTransactions(toBinaryArray(b), blobs, bvc, false);
  return bvc;
}

// Keeps the core's log lines, to tell which rule refused something.
class CapturingLogger : public Logging::ILogger {
public:
  void operator()(const std::string&, Logging::Level, boost::posix_time::ptime,
                  const std::string& body) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(body);
  }
  bool saw(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::string& line : m_lines) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
  }

private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

// Where a block carrying re-spends of an output the chain has spent lands.
struct RespendCase {
  const char* name;
  size_t respends;
  enum Where { OnTop, Orphan, BesideTheTop } where;
};

class CoreBlockTransactions : public ::testing::TestWithParam<RespendCase> {};

TEST_P(CoreBlockTransactions, RespendsThatCameWithABlockNotAddedLeaveNoTrace) {
  CoreContext c;
  c.start(12);
  const Transaction first = c.spendBlock(1);
  ASSERT_TRUE(c.addTx(first).addedToPool);
  ASSERT_TRUE(c.addMain(c.next(c.m_blocks.back(), {first})).addedToMainChain);
  const Block top = c.m_blocks.back();
  std::vector<Transaction> respends;
  for (size_t i = 0; i < GetParam().respends; ++i) {
    respends.push_back(c.spendBlock(1, 2));  // a fresh receiver each: distinct transactions
  }
  block_verification_context bvc;
  switch (GetParam().where) {
    case RespendCase::OnTop:
      bvc = deliver(c, c.next(top, respends), respends);
      EXPECT_TRUE(bvc.verificationFailed);
      break;
    case RespendCase::Orphan: {
      Block unknownParent = c.next(top);
      bvc = deliver(c, c.next(unknownParent, respends), respends);
      EXPECT_TRUE(bvc.markedAsOrphaned);
      break;
    }
    case RespendCase::BesideTheTop:
      ASSERT_TRUE(c.addMain(c.next(top)).addedToMainChain);
      bvc = deliver(c, c.next(top, respends), respends);
      EXPECT_FALSE(bvc.verificationFailed);
      EXPECT_EQ(1u, c.m_core.get_alternative_blocks_count());
      break;
  }
  EXPECT_FALSE(bvc.addedToMainChain);
  EXPECT_EQ(0u, c.m_core.get_pool_transactions_count());
  EXPECT_FALSE(c.m_core.isKeyImageSpentInPool(imageOf(first)));
  for (const Transaction& tx : {respends.front(), respends.back()}) {
    EXPECT_FALSE(c.m_core.have_tx(getObjectHash(tx)));
  }
  // Every template after that is empty of them.
  Block tmpl;
  uint64_t difficulty = 0;
  uint32_t height = 0;
  ASSERT_TRUE(
      c.m_core.get_block_template(tmpl, c.m_chain.miner().getAccountKeys().address, difficulty, height, {}));
  EXPECT_TRUE(tmpl.transactionHashes.empty());
}

INSTANTIATE_TEST_SUITE_P(Where, CoreBlockTransactions,
                         ::testing::Values(RespendCase{"TwoThousandOnTopRefused", 2000, RespendCase::OnTop},
                                           RespendCase{"TwoThousandOrphaned", 2000, RespendCase::Orphan},
                                           RespendCase{"TwentyKeptAsAlternative", 20,
                                                       RespendCase::BesideTheTop}),
                         [](const ::testing::TestParamInfo<RespendCase>& info) { return info.param.name; });

TEST(CoreBlockTransactionsOwn, AValidBlockTakesItsOwnTransactionsAndOnlyListedOnesMayCome) {
  CoreContext c;
  c.start(12);
  const Transaction listed = c.spendBlock(1);
  const Transaction unlisted = c.spendBlock(2);
  // One more than it lists: refused whole, nothing enters the pool.
  const Block b = c.next(c.m_blocks.back(), {listed});
  EXPECT_TRUE(deliver(c, b, {listed, unlisted}).verificationFailed);
  EXPECT_EQ(0u, c.m_core.get_pool_transactions_count());
  const block_verification_context bvc = deliver(c, b, {listed});
  EXPECT_TRUE(bvc.addedToMainChain);
  EXPECT_TRUE(c.m_core.isKeyImageSpentInChain(imageOf(listed)));
  EXPECT_EQ(0u, c.m_core.get_pool_transactions_count());
}

TEST(CoreBlockTransactionsOwn, AlternativeKeepsItsTransactionsSoItsBranchCanTakeOver) {
  // The branch spends block 1's output otherwise than the main chain: judged alone, its
  // transaction is refused, yet the heavier branch needs it.
  CoreContext c;
  c.start(12);
  const Block fork = c.m_blocks.back();
  const Transaction mainSpend = c.spendBlock(1);
  ASSERT_TRUE(c.addTx(mainSpend).addedToPool);
  ASSERT_TRUE(c.addMain(c.next(fork, {mainSpend})).addedToMainChain);
  const Transaction branchSpend = c.spendBlock(1, 2);
  const Block a13 = c.next(fork, {branchSpend});
  EXPECT_FALSE(deliver(c, a13, {branchSpend}).verificationFailed);
  EXPECT_EQ(0u, c.m_core.get_pool_transactions_count());
  const block_verification_context bvc = deliver(c, c.next(a13), {});
  EXPECT_TRUE(bvc.switchedToAltChain);
  EXPECT_TRUE(c.m_core.isKeyImageSpentInChain(imageOf(branchSpend)));
}

// A transaction of exactly `target` bytes spending block 1's output (extra padded).
Transaction ofSize(CoreContext& c, size_t target, bool badSignature) {
  const size_t plain = getObjectBinarySize(c.spendBlock(1, 3));
  size_t padding = target - plain;
  Transaction tx;
  for (int attempt = 0; attempt < 3; ++attempt) {
    tx = c.spendBlock(1, 3, 0, 1, [padding](Transaction& t) { t.extra.resize(t.extra.size() + padding, 0); });
    const size_t size = getObjectBinarySize(tx);
    if (size == target) {
      break;
    }
    padding = padding + target - size;
  }
  EXPECT_EQ(target, getObjectBinarySize(tx));
  if (badSignature) {
    tx.signatures[0][1].data[0] ^= 1;
  }
  return tx;
}

TEST(CoreTransactionSize, TransactionNoBlockCouldHoldIsRefusedBeforeItsSignatures) {
  CapturingLogger log;
  CoreContext c(nullptr, CoreSettings(), &log);
  c.start(12);
  const size_t limit = c.m_currency.maxBlockSize(c.m_currency.blockGrantedFullRewardZone()) -
                       c.m_currency.minerTxBlobReservedSize();
  EXPECT_TRUE(c.addTx(ofSize(c, limit, false)).addedToPool);
  CoreContext d(nullptr, CoreSettings(), &log);
  d.start(12);
  log.clear();
  const tx_verification_context tvc = d.addTx(ofSize(d, limit + 1, true));
  EXPECT_TRUE(tvc.verificationFailed);
  EXPECT_FALSE(tvc.addedToPool);
  EXPECT_TRUE(log.saw("a block holds at most"));
  EXPECT_FALSE(log.saw("ring signature does not verify"));
}

TEST(CoreTransactionSize, CheapRulesOfEveryInputComeBeforeAnyRing) {
  CapturingLogger log;
  CoreContext c(nullptr, CoreSettings(), &log);
  c.start(12);
  const Transaction first = c.spendBlock(2);
  ASSERT_TRUE(c.addTx(first).addedToPool);
  ASSERT_TRUE(c.addMain(c.next(c.m_blocks.back(), {first})).addedToMainChain);
  // Input 0 (block 1) carries a broken ring signature, input 1 (block 2) a spent key image.
  AccountBase to;
  to.generate();
  Transaction tx =
      c.m_chain.spend({c.m_blocks[1], c.m_blocks[2]}, c.m_blocks, 3, c.m_currency.minimumFee(), to);
  tx.signatures[0][0].data[0] ^= 1;
  log.clear();
  EXPECT_TRUE(c.addTx(tx).verificationFailed);
  EXPECT_TRUE(log.saw("key image already spent"));
  EXPECT_FALSE(log.saw("ring signature does not verify"));
}

// ---- Ring checks made ahead for transactions arriving together.

CoreSettings checkingAhead() {
  CoreSettings settings;
  settings.ringCheckThreads = 4;
  return settings;
}

// `base` (spending one output) with its one input naming the first output of its amount
// `members` times, and signatures that are no scalars, told apart by `tag`: the cheap rules
// take it while it fits a block, and its ring check refuses it at once.
Transaction junkRing(const Transaction& base, size_t members, uint32_t tag) {
  Transaction tx = base;
  boost::get<KeyInput>(tx.inputs[0]).ringOffsets.assign(members, 0);
  tx.signatures[0].assign(members, Crypto::Signature{});
  for (Crypto::Signature& signature : tx.signatures[0]) {
    std::fill(std::begin(signature.data), std::end(signature.data), 0xff);
    std::memcpy(signature.data, &tag, sizeof(tag));
  }
  return tx;
}

std::vector<BinaryArray> blobsOf(const std::vector<Transaction>& txs) {
  std::vector<BinaryArray> blobs;
  for (const Transaction& tx : txs) {
    blobs.push_back(toBinaryArray(tx));
  }
  return blobs;
}

// Nothing is listed, checked or kept for a transaction the admission's cheap rules refuse
// (or take without a check): above all none too large for a block, which is not even parsed.
TEST(CoreRingChecksAhead, NoVerdictIsKeptForWhatTheCheapRulesRefuse) {
  struct Case {
    const char* name;
    std::function<std::vector<Transaction>(CoreContext&, size_t)> batch;  // (core, size limit)
    size_t kept;
  };
  const std::vector<Case> cases = {
      {"fitting transactions are checked ahead",
       [](CoreContext& c, size_t) {
         return std::vector<Transaction>{c.spendBlock(1, 3), c.spendBlock(2, 3)};
       },
       2},
      {"larger than a block could hold",
       [](CoreContext& c, size_t limit) {
         return std::vector<Transaction>{ofSize(c, limit + 1, false), ofSize(c, limit + 1, false)};
       },
       0},
      {"junk rings too large for a block",
       [](CoreContext& c, size_t) {
         const Transaction base = c.spendBlock(1);
         return std::vector<Transaction>{junkRing(base, 700, 1), junkRing(base, 700, 2)};
       },
       0},
      {"junk rings of 3.5 MB",
       [](CoreContext& c, size_t) {
         const Transaction base = c.spendBlock(1);
         return std::vector<Transaction>{junkRing(base, 55000, 1), junkRing(base, 55000, 2)};
       },
       0},
      {"a ring member that does not exist",
       [](CoreContext& c, size_t) {
         std::vector<Transaction> txs{junkRing(c.spendBlock(1), 2, 1), junkRing(c.spendBlock(2), 2, 2)};
         for (Transaction& tx : txs) boost::get<KeyInput>(tx.inputs[0]).ringOffsets[1] = 100000;
         return txs;
       },
       0},
      {"a ring member still locked",
       [](CoreContext& c, size_t) {
         AccountBase to;
         to.generate();
         const uint64_t fee = c.m_currency.minimumFee();
         return std::vector<Transaction>{c.m_chain.spend({c.m_blocks[1]}, {c.m_blocks[12]}, 2, fee, to),
                                         c.m_chain.spend({c.m_blocks[2]}, {c.m_blocks[12]}, 2, fee, to)};
       },
       0},
      {"already in the pool",
       [](CoreContext& c, size_t) {
         std::vector<Transaction> txs{c.spendBlock(1, 3), c.spendBlock(2, 3)};
         for (const Transaction& tx : txs) EXPECT_TRUE(c.addTx(tx).addedToPool);
         return txs;
       },
       0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CoreContext c(nullptr, checkingAhead());
    c.start(12);
    const size_t limit = c.m_currency.maxBlockSize(c.m_currency.blockGrantedFullRewardZone()) -
                         c.m_currency.minerTxBlobReservedSize();
    const std::vector<BinaryArray> blobs = blobsOf(k.batch(c, limit));
    c.m_core.checkTransactionRingsAhead(blobs);
    EXPECT_EQ(k.kept, c.m_core.ringVerdictsKept());
    for (const BinaryArray& blob : blobs) {
      tx_verification_context tvc;
      c.m_core.handle_incoming_tx(blob, tvc, false);
      EXPECT_EQ(k.kept != 0, tvc.addedToPool);
    }
  }
}

// Batches of junk rings that every cheap rule takes (each fits a block), far more than
// the verdicts may hold: what is kept stays within its byte bound, and the checks ahead
// keep working.
TEST(CoreRingChecksAhead, KeptVerdictsStayWithinTheirByteBoundWhateverTheRings) {
  CoreContext c(nullptr, checkingAhead());
  c.start(12);
  const Transaction base = c.spendBlock(1);
  uint32_t tag = 0;
  for (size_t members : {size_t(600), size_t(40)}) {
    SCOPED_TRACE(std::to_string(members) + " members");
    const size_t total = 2 * RingCheckVerdicts::kByteCapacity / RingCheckVerdicts::keptBytes(members);
    for (size_t sent = 0; sent < total; sent += 50) {
      std::vector<Transaction> batch;
      for (size_t i = 0; i < 50; ++i) batch.push_back(junkRing(base, members, ++tag));
      c.m_core.checkTransactionRingsAhead(blobsOf(batch));
      ASSERT_LE(c.m_core.ringVerdictBytes(), RingCheckVerdicts::kByteCapacity) << sent << " sent";
      ASSERT_GE(c.m_core.ringVerdictsKept(), batch.size()) << sent << " sent";
    }
  }
}

// Junk the core has judged, sent again in one message, all with one key image: the checks
// ahead skip it by transaction before any verdict is looked up, the admission finds each
// verdict without going through the others of its key image, and every copy is refused
// again (the protocol handler counts each refusal towards the sender's ban).
TEST(CoreRingChecksAhead, JunkSentAgainIsSkippedByTransactionAndFoundWithoutItsKeyImagesOthers) {
  CoreContext c(nullptr, checkingAhead());
  c.start(12);
  const Transaction base = c.spendBlock(1);
  const size_t count = 2000;
  std::vector<Transaction> junk;
  for (uint32_t tag = 0; tag < count; ++tag) junk.push_back(junkRing(base, 1, tag));
  const std::vector<BinaryArray> blobs = blobsOf(junk);
  for (int sending = 0; sending < 2; ++sending) {
    SCOPED_TRACE(sending == 0 ? "first sending" : "sent again");
    const size_t lookupsBefore = c.m_core.ringVerdictLookups();
    c.m_core.checkTransactionRingsAhead(blobs);
    EXPECT_EQ(count, c.m_core.ringVerdictsKept());
    if (sending == 1) {
      EXPECT_EQ(lookupsBefore, c.m_core.ringVerdictLookups());
    }
    const size_t comparisonsBefore = c.m_core.ringVerdictComparisons();
    size_t refused = 0;
    for (const BinaryArray& blob : blobs) {
      tx_verification_context tvc;
      c.m_core.handle_incoming_tx(blob, tvc, false);
      refused += tvc.verificationFailed && !tvc.addedToPool ? 1 : 0;
    }
    EXPECT_EQ(count, refused);
    EXPECT_EQ(count, c.m_core.ringVerdictComparisons() - comparisonsBefore);
  }
  // An honest transaction spending the same output still gets in, its ring checked ahead.
  const std::vector<Transaction> honest{c.spendBlock(1, 3), c.spendBlock(2, 3)};
  c.m_core.checkTransactionRingsAhead(blobsOf(honest));
  for (const Transaction& tx : honest) EXPECT_TRUE(c.addTx(tx).addedToPool);
}

CoreSettings boundedPool(size_t bytes) {
  CoreSettings settings;
  settings.poolByteLimit = bytes;
  settings.dropUnminable = true;
  return settings;
}

TEST(CorePoolBounds, FullPoolTakesOnlyBetterPayingTransactionsInPlaceOfCheaperOnes) {
  CoreContext probe;
  probe.start(12);
  const size_t size = getObjectBinarySize(probe.spendBlock(1));
  CoreContext c(nullptr, boundedPool(2 * size + size / 2));
  c.start(13);  // outputs of blocks 1 to 4 unlocked
  const uint64_t fee = c.m_currency.minimumFee();
  const Transaction low = c.spendBlock(1, 1, fee);
  const Transaction mid = c.spendBlock(2, 1, 2 * fee);
  ASSERT_TRUE(c.addTx(low).addedToPool);
  ASSERT_TRUE(c.addTx(mid).addedToPool);
  // Full: one paying no more than the cheapest is not taken (and not failed either).
  const tx_verification_context same = c.addTx(c.spendBlock(3, 1, fee));
  EXPECT_FALSE(same.addedToPool);
  EXPECT_FALSE(same.verificationFailed);
  // One paying more takes the cheapest one's place.
  const Transaction high = c.spendBlock(4, 1, 3 * fee);
  ASSERT_EQ(size, getObjectBinarySize(high));
  EXPECT_TRUE(c.addTx(high).addedToPool);
  EXPECT_EQ(2u, c.m_core.get_pool_transactions_count());
  EXPECT_FALSE(c.m_core.have_tx(getObjectHash(low)));
  EXPECT_TRUE(c.m_core.have_tx(getObjectHash(mid)));
}

TEST(CorePoolBounds, TransactionsTheChainMadeUnminableLeaveANodesPoolButNotTheReplayCores) {
  for (bool node : {false, true}) {
    SCOPED_TRACE(node ? "node" : "replay");
    CoreContext c(nullptr, node ? boundedPool(1 << 20) : CoreSettings());
    c.start(12);
    const Transaction mined = c.spendBlock(1);
    const Transaction conflicting = c.spendBlock(1, 2);
    ASSERT_TRUE(c.addTx(mined).addedToPool);
    ASSERT_TRUE(c.addTx(conflicting, true).addedToPool);  // kept by block: conflicts allowed
    ASSERT_TRUE(c.addMain(c.next(c.m_blocks.back(), {mined})).addedToMainChain);
    EXPECT_EQ(node ? 0u : 1u, c.m_core.get_pool_transactions_count());
  }
}

size_t poolBytes(CoreContext& c) {
  size_t bytes = 0;
  for (const Transaction& tx : c.m_core.getPoolTransactions()) {
    bytes += getObjectBinarySize(tx);
  }
  return bytes;
}

// A full pool, then a switch that detaches blocks whose transactions return to it: the
// bound holds after the switch too, the lowest fee per byte leaving first, whether that
// is the returned transactions or the ones that were waiting.
TEST(CorePoolBounds, PoolStaysWithinItsBytesAfterASwitchReturnsDetachedTransactions) {
  struct Case {
    const char* name;
    uint64_t minedFee;  // in minimum fees, for the 5 transactions of the detached blocks
    uint64_t waitingFee;  // for the 8 that wait in the pool
    size_t minedLeft;
    size_t waitingLeft;
  };
  const std::vector<Case> cases = {{"returned pay more", 3, 1, 5, 3}, {"returned pay less", 1, 2, 0, 8}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto tweak = [](CurrencyBuilder& b) { b.minedMoneyUnlockWindow(1); };
    CoreContext probe(tweak);
    probe.start(30);
    const size_t size = getObjectBinarySize(probe.spendBlock(1));
    const size_t limit = 8 * size + size / 2;
    CoreContext c(tweak, boundedPool(limit));
    c.start(30);
    const Block fork = c.m_blocks.back();
    const uint64_t fee = c.m_currency.minimumFee();
    std::vector<Crypto::Hash> mined;
    for (size_t h = 1; h <= 5; ++h) {
      const Transaction tx = c.spendBlock(h, 1, k.minedFee * fee);
      ASSERT_TRUE(c.addTx(tx).addedToPool);
      ASSERT_TRUE(c.addMain(c.next(c.m_blocks.back(), {tx})).addedToMainChain);
      mined.push_back(getObjectHash(tx));
    }
    std::vector<Crypto::Hash> waiting;
    for (size_t h = 6; h <= 13; ++h) {
      const Transaction tx = c.spendBlock(h, 1, k.waitingFee * fee);
      ASSERT_TRUE(c.addTx(tx).addedToPool);
      waiting.push_back(getObjectHash(tx));
    }
    ASSERT_LE(poolBytes(c), limit);
    ASSERT_GT(poolBytes(c) + 2 * size, limit);  // full: not room for the five returning
    Block branch = fork;
    block_verification_context bvc;
    for (int i = 0; i < 6; ++i) {
      branch = c.next(branch);
      bvc = c.add(branch);
    }
    ASSERT_TRUE(bvc.switchedToAltChain);
    EXPECT_LE(poolBytes(c), limit);
    size_t minedLeft = 0;
    size_t waitingLeft = 0;
    for (const Crypto::Hash& id : mined) minedLeft += c.m_core.have_tx(id) ? 1 : 0;
    for (const Crypto::Hash& id : waiting) waitingLeft += c.m_core.have_tx(id) ? 1 : 0;
    EXPECT_EQ(k.minedLeft, minedLeft);
    EXPECT_EQ(k.waitingLeft, waitingLeft);
  }
}

CoreSettings boundedAlternatives(uint32_t window, size_t bytes) {
  CoreSettings settings;
  settings.alternativeWindow = window;
  settings.alternativeByteLimit = bytes;
  return settings;
}

TEST(CoreAlternativeBounds, AlternativesAreKeptOnlyWithinTheWindowBelowTheTop) {
  CoreContext c(nullptr, boundedAlternatives(5, 0));
  c.start(20);
  // Top at 20: height 15 is too deep, 16 is kept.
  const block_verification_context deep = c.add(c.next(c.m_blocks[14]));
  EXPECT_FALSE(deep.verificationFailed);
  EXPECT_FALSE(deep.addedToMainChain);
  EXPECT_TRUE(deep.notKept);
  EXPECT_EQ(0u, c.m_core.get_alternative_blocks_count());
  ASSERT_FALSE(c.add(c.next(c.m_blocks[15])).verificationFailed);
  EXPECT_EQ(1u, c.m_core.get_alternative_blocks_count());
  // The top moves on: it falls out of the window and is forgotten.
  ASSERT_TRUE(c.addMain(c.next(c.m_blocks.back())).addedToMainChain);
  EXPECT_EQ(0u, c.m_core.get_alternative_blocks_count());
}

// Single blocks all have one block's work of their own: the one forking nearest the top goes.
TEST(CoreAlternativeBounds, OverTheByteLimitTheBlockForkingNearestTheTopGoesOfEqualOwnWork) {
  CoreContext probe;
  probe.start(20);
  const size_t size = getObjectBinarySize(probe.next(probe.m_blocks[15]));
  CoreContext c(nullptr, boundedAlternatives(0, 3 * size + size / 2));
  c.start(20);
  std::vector<Block> alternatives;
  for (size_t parent = 14; parent < 18; ++parent) {
    alternatives.push_back(c.next(c.m_blocks[parent]));
    ASSERT_EQ(size, getObjectBinarySize(alternatives.back()));
    ASSERT_FALSE(c.add(alternatives.back()).verificationFailed);
  }
  EXPECT_EQ(3u, c.m_core.get_alternative_blocks_count());
  EXPECT_FALSE(c.m_core.have_block(get_block_hash(alternatives.back())));
  for (size_t i = 0; i + 1 < alternatives.size(); ++i) {
    EXPECT_TRUE(c.m_core.have_block(get_block_hash(alternatives[i])));
  }
}

// A store of alternatives filled with single blocks near the top, and a long branch from
// deeper down handed in block by block: the branch's first blocks are lighter than any of
// them, yet the branch has more work of its own than the blocks that go to make room for
// it. Every block of it is held until it takes over; a block whose branch ranks last is
// not kept, and its verdict says so.
TEST(CoreAlternativeBounds, LongBranchIsHeldBesideAFullStoreOfLighterSingleBlocks) {
  const uint32_t forkHeight = 100;
  const size_t branchLength = 690;
  const size_t junkCount = 100;
  const size_t junkSize = 2000;
  CoreContext probe;
  probe.start(2);
  const size_t branchBlockBytes = getObjectBinarySize(probe.next(probe.m_blocks.back()));
  const size_t junkBytes = getObjectBinarySize(probe.next(probe.m_blocks.back(), {}, junkSize));
  // Room for the junk and ten branch blocks.
  CoreContext c(nullptr, boundedAlternatives(720, junkCount * junkBytes + 10 * branchBlockBytes));
  c.start(forkHeight + branchLength);  // the branch's last block ties the main chain
  // One single-block alternative on each main block above the fork's child: heights
  // fork + 2 upwards, heavier than the branch's first block.
  std::vector<Block> junk;
  for (size_t i = 0; i < junkCount; ++i) {
    junk.push_back(c.next(c.m_blocks[forkHeight + 1 + i], {}, junkSize));
    const block_verification_context bvc = c.add(junk.back());
    ASSERT_FALSE(bvc.verificationFailed || bvc.notKept || bvc.addedToMainChain) << i;
  }
  ASSERT_EQ(junkCount, c.m_core.get_alternative_blocks_count());

  std::vector<Block> branch{c.next(c.m_blocks[forkHeight])};
  for (size_t i = 0; i < branchLength; ++i) {
    if (i != 0) branch.push_back(c.next(branch.back()));
    const block_verification_context bvc = c.add(branch.back());
    ASSERT_FALSE(bvc.verificationFailed || bvc.markedAsOrphaned || bvc.notKept || bvc.addedToMainChain)
        << "branch block " << i;
  }
  for (size_t i = 0; i < branchLength; ++i) {
    ASSERT_TRUE(c.m_core.have_block(get_block_hash(branch[i]))) << "branch block " << i;
  }
  const size_t junkLeft = c.m_core.get_alternative_blocks_count() - branchLength;
  EXPECT_LT(junkLeft, junkCount);  // the store was full: junk made room
  // The junk forking nearest the top went first.
  EXPECT_TRUE(c.m_core.have_block(get_block_hash(junk.front())));
  EXPECT_FALSE(c.m_core.have_block(get_block_hash(junk.back())));

  // A block ranking below everything held (one block of its own, forking above all the
  // junk) is not kept, and its verdict says so.
  const Block lighter = c.next(c.m_blocks[forkHeight + junkCount + 1], {}, junkSize);
  const block_verification_context refused = c.add(lighter);
  EXPECT_TRUE(refused.notKept);
  EXPECT_FALSE(refused.verificationFailed);
  EXPECT_FALSE(c.m_core.have_block(get_block_hash(lighter)));

  // One more block makes the branch heavier: it takes over.
  branch.push_back(c.next(branch.back()));
  const block_verification_context switched = c.add(branch.back());
  EXPECT_TRUE(switched.switchedToAltChain);
  EXPECT_EQ(get_block_hash(branch.back()), c.m_core.get_tail_id());
  EXPECT_EQ(forkHeight + branchLength + 2, c.m_core.get_current_blockchain_height());
}

// `b` listing `count` more transactions nobody has (ids only), re-recorded so that blocks
// can be made on it.
Block withUnknownIds(CoreContext& c, const Block& parent, Block b, size_t count) {
  static std::mt19937_64 random(Crypto::rand<uint64_t>());
  for (size_t i = 0; i < count; ++i) {
    Crypto::Hash id;
    for (size_t word = 0; word < sizeof(id.data) / sizeof(uint64_t); ++word) {
      const uint64_t bits = random();
      std::memcpy(id.data + word * sizeof(uint64_t), &bits, sizeof(bits));
    }
    b.transactionHashes.push_back(id);
  }
  c.m_chain.record(b, parent, getObjectBinarySize(b.baseTransaction) + count * sizeof(Crypto::Hash), 0);
  return b;
}

// The most ids of unknown transactions a block on `parent` may list within `limit`, with
// its base transaction padded so that the count is exact: listing one more is too big.
Block atTheLimitByIds(CoreContext& c, const Block& parent, size_t limit, size_t ids) {
  return withUnknownIds(c, parent, c.next(parent, {}, limit - ids * sizeof(Crypto::Hash)), ids);
}

// A block's own id list counts in its size: listing transactions the node does not know
// costs at least their ids' bytes, so a block over its limit by its list alone is refused
// before it is kept, while one at the limit is kept.
TEST(CoreAlternativeBounds, BlockOverItsLimitByItsIdListAloneIsRefusedBeforeItIsKept) {
  struct Case {
    const char* name;
    size_t extraIds;  // beyond what fits
    bool refused;
  };
  const Case cases[] = {{"at the limit", 0, false}, {"one id over", 1, true}, {"124,700 ids", 123500, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CoreContext c;
    c.start(12);
    const size_t limit = c.m_currency.maxBlockSize(c.m_currency.blockGrantedFullRewardZone());
    const size_t fits = 1000;
    const Block b = withUnknownIds(c, c.m_blocks[11], atTheLimitByIds(c, c.m_blocks[11], limit, fits), k.extraIds);
    const block_verification_context bvc = c.add(b);
    EXPECT_EQ(k.refused, bvc.verificationFailed);
    EXPECT_EQ(k.refused ? 0u : 1u, c.m_core.get_alternative_blocks_count());
    EXPECT_EQ(!k.refused, c.m_core.have_block(get_block_hash(b)));
  }
  // An honest block at the limit with its transactions known is kept too.
  CoreContext c;
  c.start(12);
  const size_t limit = c.m_currency.maxBlockSize(c.m_currency.blockGrantedFullRewardZone());
  const std::vector<Transaction> txs{c.spendBlock(1, 3), c.spendBlock(2, 3)};
  const Block full = c.next(c.m_blocks[11], txs, limit);
  EXPECT_FALSE(deliver(c, full, txs).verificationFailed);
  EXPECT_TRUE(c.m_core.have_block(get_block_hash(full)));
}

CoreSettings nodeAlternatives() {
  CoreSettings settings = CoreSettings::node();
  settings.fixedDifficulty = true;
  settings.checkTimestamps = false;
  return settings;
}

// Where junk blocks go: the parent of each of `count` junk blocks, as an index into the
// main chain (top = its last block), or -1 for the junk block before it.
struct JunkPlacement {
  const char* name;
  std::function<int(size_t top, size_t i)> parent;
};

const JunkPlacement kJunkPlacements[] = {
    {"at top-1", [](size_t top, size_t) { return static_cast<int>(top - 1); }},
    {"1-5 below the top", [](size_t top, size_t i) { return static_cast<int>(top - 1 - i % 5); }},
    {"one deep branch", [](size_t top, size_t i) { return i == 0 ? static_cast<int>(top - 719) : -1; }},
};

// Junk each block of which the node's size rule lets through, in the largest amount short
// of the alternatives' window: every block of an honest branch forking 300 deep is kept
// and the branch takes over when it ends heavier. The junk first tries blocks listing
// 124,700 ids of unknown transactions, then 719 blocks at the limit by their id lists. (A
// currency with a small size limit keeps the blocks small; the store's bound follows it.)
TEST(CoreAlternativeBounds, HonestBranchForking300DeepTakesOverWhateverTheJunkShortOfTheWindow) {
  const size_t top = 800;
  const size_t depth = 300;
  for (const JunkPlacement& placement : kJunkPlacements) {
    SCOPED_TRACE(placement.name);
    CoreContext c([](CurrencyBuilder& builder) { builder.blockGrantedFullRewardZone(2000); }, nodeAlternatives());
    c.start(top);
    const size_t limit = c.m_currency.maxBlockSize(c.m_currency.blockGrantedFullRewardZone());
    for (size_t i = 0; i < 9; ++i) {
      const int at = placement.parent(top, i);
      const Block parent = c.m_blocks[at < 0 ? top - 719 : at];
      c.add(withUnknownIds(c, parent, c.next(parent), 124700));
    }
    Block last;
    const size_t ids = (limit - getObjectBinarySize(c.next(c.m_blocks.back()).baseTransaction)) / 32;
    for (size_t i = 0; i < 719; ++i) {
      const int at = placement.parent(top, i);
      const Block parent = at < 0 ? last : c.m_blocks[at];
      last = atTheLimitByIds(c, parent, limit, ids);
      const block_verification_context bvc = c.add(last);
      ASSERT_FALSE(bvc.verificationFailed || bvc.notKept || bvc.addedToMainChain) << "junk " << i;
    }
    std::vector<Block> branch;
    for (size_t i = 0; i <= depth; ++i) {
      branch.push_back(c.next(i == 0 ? c.m_blocks[top - depth] : branch.back()));
      const block_verification_context bvc = c.add(branch.back());
      ASSERT_FALSE(bvc.verificationFailed || bvc.markedAsOrphaned || bvc.notKept) << "branch block " << i;
      ASSERT_EQ(i == depth, bvc.switchedToAltChain) << "branch block " << i;
    }
    EXPECT_EQ(get_block_hash(branch.back()), c.m_core.get_tail_id());
  }
}

// The node's store holds its full blocks' worth of the most an alternative can cost, and
// no more: blocks at the size limit are all kept up to the bound, past it each arrival
// makes one go. (A currency with a small size limit keeps the blocks few.)
TEST(CoreAlternativeBounds, NodeStoreHoldsBlocksAtTheLimitUpToItsBoundAndNoMore) {
  CoreContext c([](CurrencyBuilder& builder) { builder.blockGrantedFullRewardZone(2000); }, nodeAlternatives());
  c.start(30);
  const size_t limit = c.m_currency.maxBlockSize(c.m_currency.blockGrantedFullRewardZone());
  EXPECT_EQ(2 * limit + core::kAlternativeFraming, c.m_core.alternativeCostCap());
  EXPECT_EQ(720 * c.m_core.alternativeCostCap(), c.m_core.alternativeByteBound());
  Block junk = c.next(c.m_blocks[29], {}, limit);
  const size_t fits = c.m_core.alternativeByteBound() / getObjectBinarySize(junk);
  EXPECT_GE(fits, 720u);
  for (uint32_t i = 0; i < fits + 20; ++i) {
    junk.nonce = i;
    const block_verification_context bvc = c.add(junk);
    ASSERT_FALSE(bvc.verificationFailed) << i;
    ASSERT_EQ(i >= fits, bvc.notKept) << i;
  }
  EXPECT_EQ(fits, c.m_core.get_alternative_blocks_count());
}

// A store over its bytes: blocks forking near the top, however many, go before a deep
// branch heading for the top, which takes over when it ends heavier.
TEST(CoreAlternativeBounds, DeepBranchOutranksJunkNearTheTopWhenTheStoreIsFull) {
  const size_t top = 400;
  const size_t depth = 300;
  const size_t junkCount = 200;
  const size_t junkSize = 2000;
  for (size_t p = 0; p < 2; ++p) {
    const JunkPlacement& placement = kJunkPlacements[p];
    SCOPED_TRACE(placement.name);
    CoreContext probe;
    probe.start(2);
    const size_t junkBytes = getObjectBinarySize(probe.next(probe.m_blocks.back(), {}, junkSize));
    CoreContext c(nullptr, boundedAlternatives(720, junkCount * junkBytes));
    c.start(top);
    for (size_t i = 0; i < junkCount; ++i) {
      const block_verification_context bvc = c.add(c.next(c.m_blocks[placement.parent(top, i)], {}, junkSize));
      ASSERT_FALSE(bvc.verificationFailed || bvc.notKept || bvc.addedToMainChain) << "junk " << i;
    }
    std::vector<Block> branch;
    for (size_t i = 0; i <= depth; ++i) {
      branch.push_back(c.next(i == 0 ? c.m_blocks[top - depth] : branch.back()));
      const block_verification_context bvc = c.add(branch.back());
      ASSERT_FALSE(bvc.verificationFailed || bvc.markedAsOrphaned || bvc.notKept) << "branch block " << i;
    }
    EXPECT_EQ(get_block_hash(branch.back()), c.m_core.get_tail_id());
    // Junk made room and is still held as far as the bound allows.
    EXPECT_GT(c.m_core.get_alternative_blocks_count(), 0u);
  }
}

// Every alternative held has its parent on the main chain or held.
void expectNoParentless(CoreContext& c) {
  std::list<Block> held;
  c.m_core.get_alternative_blocks(held);
  for (const Block& b : held) {
    EXPECT_TRUE(c.m_core.have_block(b.parentBlockHash)) << "a block held without its parent";
  }
}

// The window cuts a block with its descendants: a child of a block that fell out of it is
// not held, and when its branch would have become heavier the arriving block is an orphan
// (no exception leaves the core).
TEST(CoreAlternativeBounds, WindowCutTakesTheDescendantsAndAHeavierBranchWithoutItsRootIsAnOrphan) {
  CoreContext c(nullptr, boundedAlternatives(5, 0));
  c.start(20);
  std::vector<Block> branch{c.next(c.m_blocks[15])};  // height 16, kept while the top is 20
  branch.push_back(c.next(branch.back()));
  for (const Block& b : branch) ASSERT_FALSE(c.add(b).notKept);
  ASSERT_TRUE(c.addMain(c.next(c.m_blocks.back())).addedToMainChain);  // top 21: height 16 goes
  EXPECT_FALSE(c.m_core.have_block(get_block_hash(branch[0])));
  EXPECT_FALSE(c.m_core.have_block(get_block_hash(branch[1])));
  expectNoParentless(c);
  // The branch would be heavier at height 23.
  for (size_t i = 0; i < 6; ++i) branch.push_back(c.next(branch.back()));
  for (size_t i = 2; i < branch.size(); ++i) {
    block_verification_context bvc;
    ASSERT_NO_THROW(bvc = c.add(branch[i])) << "branch block " << i;
    EXPECT_TRUE(bvc.markedAsOrphaned) << "branch block " << i;
  }
  EXPECT_EQ(21u + 1, c.m_core.get_current_blockchain_height());
}

// Random blocks on random known blocks (main chain or alternative), the top moving on,
// under the window alone and under window and bytes: after every step no block is held
// without its parent, and no exception leaves the core.
TEST(CoreAlternativeBounds, RandomKeepsAndCutsLeaveNoBlockWithoutItsParent) {
  struct Case {
    const char* name;
    uint32_t window;
    size_t bytesInBlocks;  // 0: no byte bound
  };
  const Case cases[] = {{"window", 6, 0}, {"window and bytes", 6, 12}, {"bytes", 0, 10}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CoreContext probe;
    probe.start(2);
    const size_t blockBytes = getObjectBinarySize(probe.next(probe.m_blocks.back()));
    CoreContext c(nullptr, boundedAlternatives(k.window, k.bytesInBlocks * (blockBytes + 8)));
    c.start(10);
    std::mt19937 random(7);
    std::vector<Block> known(c.m_blocks.begin(), c.m_blocks.end());
    for (size_t step = 0; step < 1500; ++step) {
      Block b;
      if (random() % 4 == 0) {
        b = c.next(c.m_blocks.back());
      } else {
        // Mostly near the end of what is known, so branches grow and some get heavier.
        const size_t span = std::min<size_t>(known.size(), 40);
        b = c.next(known[known.size() - 1 - random() % span]);
      }
      block_verification_context bvc;
      ASSERT_NO_THROW(bvc = c.add(b)) << "step " << step;
      ASSERT_FALSE(bvc.verificationFailed) << "step " << step;
      if (bvc.addedToMainChain) {
        // The core's own chain: rebuilt from it so that main blocks are built on its top.
        std::list<Block> blocks;
        c.m_core.get_blocks(0, c.m_core.get_current_blockchain_height(), blocks);
        c.m_blocks.assign(blocks.begin(), blocks.end());
        c.m_chain.setChain(c.m_blocks);
      }
      known.push_back(b);
      std::list<Block> held;
      c.m_core.get_alternative_blocks(held);
      for (const Block& alternative : held) {
        ASSERT_TRUE(c.m_core.have_block(alternative.parentBlockHash)) << "step " << step << ": a block held without its parent";
      }
    }
  }
}

TEST(CoreAlternativeBounds, AlternativeIsSizeCheckedAgainstItsOwnHeightsLimit) {
  CoreContext c;
  c.start(12);
  const Block fork = c.m_blocks[11];
  const size_t limit = c.m_currency.maxBlockSize(c.m_currency.blockGrantedFullRewardZone());
  EXPECT_TRUE(c.add(c.next(fork, {}, limit + 1)).verificationFailed);
  EXPECT_EQ(0u, c.m_core.get_alternative_blocks_count());
  EXPECT_FALSE(c.add(c.next(fork, {}, limit)).verificationFailed);
  EXPECT_EQ(1u, c.m_core.get_alternative_blocks_count());
}

}  // namespace
}  // namespace CoreTests
