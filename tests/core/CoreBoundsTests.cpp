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
    // A transaction taken into the pool had its own checks made ahead: not counted here.
    const size_t keptBefore = c.m_core.ringVerdictsKept();
    c.m_core.checkTransactionRingsAhead(blobs);
    EXPECT_EQ(k.kept, c.m_core.ringVerdictsKept() - keptBefore);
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

CoreSettings boundedAlternatives(uint32_t window) {
  CoreSettings settings;
  settings.alternativeWindow = window;
  return settings;
}

TEST(CoreAlternativeBounds, AlternativesAreKeptOnlyWithinTheWindowBelowTheTop) {
  CoreContext c(nullptr, boundedAlternatives(5));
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

// What one empty block built on the fixture's chain takes of a room.
size_t heldBytes(const Block& b) { return getObjectBinarySize(b) + core::kHeldBlockOverhead; }

// A lighter block nobody asked for is judged and then not kept; one that makes its branch
// heavier switches at once. The replay core keeps both, and what a switch pops; the node
// keeps neither the lighter one nor the popped blocks.
TEST(CoreAlternativeReasons, UnsolicitedLighterBlockIsJudgedThenNotKeptAndAHeavierOneSwitches) {
  for (bool node : {false, true}) {
    SCOPED_TRACE(node ? "node" : "replay");
    CoreContext c(nullptr, node ? nodeAlternatives() : CoreSettings());
    c.start(20);
    const Block lighter = c.next(c.m_blocks[18]);
    block_verification_context bvc = c.add(lighter);
    EXPECT_FALSE(bvc.verificationFailed);
    EXPECT_EQ(node, bvc.notKept);
    EXPECT_EQ(!node, c.m_core.have_block(get_block_hash(lighter)));
    // Judged all the same: a rule-breaking one is refused, not merely left out.
    Block bad = c.next(c.m_blocks[18]);
    bad.majorVersion = 99;
    EXPECT_TRUE(c.add(bad).verificationFailed);

    // A branch of two forking at the top's parent: its first block asked for, its second
    // unsolicited and heavier.
    const Block first = c.next(c.m_blocks[19]);
    ASSERT_FALSE(download(c, first, 1).notKept);
    bvc = c.add(c.next(first));
    EXPECT_TRUE(bvc.switchedToAltChain);
    EXPECT_EQ(22u, c.m_core.get_current_blockchain_height());
    EXPECT_EQ(node ? 0u : 2u, c.m_core.get_alternative_blocks_count());  // lighter and the popped top
    EXPECT_EQ(node, !c.m_core.have_block(get_block_hash(c.m_blocks[20])));
    EXPECT_EQ(0u, c.m_core.downloadsHolding());  // the download's block is on the main chain now
  }
}

// Each download holds its blocks within its own room, in real bytes: at the edge a block
// still fits, one byte short of it it does not; one download's full room leaves the others'
// as they were; past the count of downloads a new one keeps nothing until one ends. (Siblings:
// a branch of one block earns no room beyond the room.)
TEST(CoreAlternativeReasons, DownloadRoomFullIsNotKeptOtherDownloadsUnaffected) {
  CoreContext probe;
  probe.start(30);
  const size_t each = heldBytes(probe.next(probe.m_blocks[20]));
  struct Case {
    const char* name;
    size_t room;
    size_t fits;
  };
  const Case cases[] = {{"room of exactly ten blocks", 10 * each, 10}, {"one byte short", 10 * each - 1, 9}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CoreContext c(nullptr, nodeAlternatives(k.room, 2));
    c.start(30);
    std::vector<Block> one{c.next(c.m_blocks[15])};
    std::vector<Block> two{c.next(c.m_blocks[16])};
    for (size_t i = 0; i < 12; ++i) {
      if (i != 0) {
        one.push_back(c.next(c.m_blocks[15]));
        two.push_back(c.next(c.m_blocks[16]));
      }
      ASSERT_EQ(each, heldBytes(one.back()));
      const block_verification_context bvc = download(c, one.back(), 1);
      EXPECT_FALSE(bvc.verificationFailed);
      EXPECT_EQ(i >= k.fits, bvc.notKept) << "block " << i;
      EXPECT_EQ(i < k.fits, c.m_core.have_block(get_block_hash(one.back()))) << "block " << i;
    }
    EXPECT_EQ(k.fits * each, c.m_core.downloadBytes(1));
    // The second download is not touched by the first's full room.
    for (size_t i = 0; i < k.fits; ++i) {
      EXPECT_FALSE(download(c, two[i], 2).notKept) << "block " << i;
    }
    EXPECT_EQ(2 * k.fits, c.m_core.get_alternative_blocks_count());
    // A third download while two hold blocks: nothing kept, no fault.
    const Block third = c.next(c.m_blocks[20]);
    block_verification_context bvc = download(c, third, 3);
    EXPECT_TRUE(bvc.notKept);
    EXPECT_FALSE(bvc.verificationFailed);
    c.m_core.endDownload(1);
    EXPECT_EQ(k.fits, c.m_core.get_alternative_blocks_count());
    EXPECT_FALSE(download(c, third, 3).notKept);
    EXPECT_EQ(2u, c.m_core.downloadsHolding());
  }
}

// Two downloads through one branch: a block already held by one is held by the other when
// it arrives again (alreadyExists) or is named (holdForDownload, with its ancestors), so an
// ended download takes only what nobody else holds.
TEST(CoreAlternativeReasons, EndDownloadDropsOnlyItsOwnAndASharedBranchStays) {
  CoreContext c(nullptr, nodeAlternatives());
  c.start(30);
  std::vector<Block> a{c.next(c.m_blocks[25])};
  for (size_t i = 1; i < 5; ++i) a.push_back(c.next(a.back()));
  for (const Block& b : a) ASSERT_FALSE(download(c, b, 1).notKept);
  // Download 2 passes through a[0..2] as a peer sends them again, then leaves by its own block.
  for (size_t i = 0; i < 3; ++i) {
    const block_verification_context bvc = download(c, a[i], 2);
    EXPECT_TRUE(bvc.alreadyExists);
    EXPECT_FALSE(bvc.notKept);
  }
  const Block b3 = c.next(a[2]);
  ASSERT_FALSE(download(c, b3, 2).notKept);
  // Download 3 names a[4] held already: it holds the whole branch below it too.
  EXPECT_TRUE(c.m_core.holdForDownload(get_block_hash(a[4]), 3));
  size_t branchBytes = 0;
  for (const Block& b : a) branchBytes += heldBytes(b);
  EXPECT_EQ(branchBytes, c.m_core.downloadBytes(3));
  // Not a held alternative: a main-chain block, an unknown one.
  EXPECT_FALSE(c.m_core.holdForDownload(get_block_hash(c.m_blocks[20]), 3));
  EXPECT_FALSE(c.m_core.holdForDownload(get_block_hash(c.next(a[4])), 3));

  c.m_core.endDownload(1);
  EXPECT_EQ(6u, c.m_core.get_alternative_blocks_count());  // all held by 2 or 3
  c.m_core.endDownload(3);
  EXPECT_EQ(4u, c.m_core.get_alternative_blocks_count());
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(c.m_core.have_block(get_block_hash(a[i])));
  EXPECT_TRUE(c.m_core.have_block(get_block_hash(b3)));
  EXPECT_FALSE(c.m_core.have_block(get_block_hash(a[3])));
  c.m_core.endDownload(2);
  EXPECT_EQ(0u, c.m_core.get_alternative_blocks_count());
  EXPECT_EQ(0u, c.m_core.downloadsHolding());
  // Ending one again, or one never seen, changes nothing.
  c.m_core.endDownload(2);
  c.m_core.endDownload(77);
}

// A download's blocks that a switch made main chain leave its room; its blocks beyond them
// stay, their parent now on the main chain.
TEST(CoreAlternativeReasons, SwitchTakesTheNewMainBlocksOutOfEveryRoom) {
  CoreContext c(nullptr, nodeAlternatives());
  c.start(30);
  std::vector<Block> branch{c.next(c.m_blocks[27])};
  for (size_t i = 1; i < 4; ++i) branch.push_back(c.next(branch.back()));
  const Block sibling = c.next(branch[1]);
  for (size_t i = 0; i < 3; ++i) ASSERT_FALSE(download(c, branch[i], 1).notKept);
  ASSERT_FALSE(download(c, sibling, 1).notKept);
  ASSERT_FALSE(download(c, branch[0], 2).notKept);  // held by 2 too (alreadyExists)
  EXPECT_TRUE(download(c, branch[3], 1).switchedToAltChain);
  EXPECT_EQ(1u, c.m_core.get_alternative_blocks_count());
  EXPECT_TRUE(c.m_core.have_block(get_block_hash(sibling)));
  EXPECT_EQ(heldBytes(sibling), c.m_core.downloadBytes(1));
  EXPECT_EQ(0u, c.m_core.downloadBytes(2));
  EXPECT_EQ(1u, c.m_core.downloadsHolding());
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

// Where junk blocks go: the parent of each of `count` junk blocks, as an index into the
// main chain (top = its last block), or -1 for the junk block before it.
// `earnsRoom`: the junk is one branch whose blocks each cost a main block's work (fixed
// difficulty), so its download's room grows with it.
struct JunkPlacement {
  const char* name;
  std::function<int(size_t top, size_t i)> parent;
  bool earnsRoom;
};

const JunkPlacement kJunkPlacements[] = {
    {"at top-1", [](size_t top, size_t) { return static_cast<int>(top - 1); }, false},
    {"1-5 below the top", [](size_t top, size_t i) { return static_cast<int>(top - 1 - i % 5); }, false},
    {"one deep branch", [](size_t top, size_t i) { return i == 0 ? static_cast<int>(top - 719) : -1; }, true},
};

// Junk each block of which the node's size rule lets through, in the largest amount short
// of the alternatives' window, sent unsolicited and as a download of its own: the first is
// not kept, the second only within its room (siblings: the room alone; the deep branch: what
// its work earned, all of it). Every block of an honest branch forking 300
// deep, handed in as another download, is kept and the branch takes over when it ends
// heavier. The junk first tries blocks listing 124,700 ids of unknown transactions, then 719
// blocks at the limit by their id lists. (A currency with a small size limit keeps the
// blocks small.)
TEST(CoreAlternativeBounds, HonestBranchForking300DeepTakesOverWhateverTheJunkShortOfTheWindow) {
  const size_t top = 800;
  const size_t depth = 300;
  for (const JunkPlacement& placement : kJunkPlacements) {
    SCOPED_TRACE(placement.name);
    CoreContext c([](CurrencyBuilder& builder) { builder.blockGrantedFullRewardZone(2000); },
                  nodeAlternatives(512 * 1024, 2));
    c.start(top);
    const size_t limit = c.m_currency.maxBlockSize(c.m_currency.blockGrantedFullRewardZone());
    for (size_t i = 0; i < 9; ++i) {
      const int at = placement.parent(top, i);
      const Block parent = c.m_blocks[at < 0 ? top - 719 : at];
      EXPECT_TRUE(c.add(withUnknownIds(c, parent, c.next(parent), 124700)).verificationFailed);
    }
    Block last;
    size_t keptUnsolicited = 0;
    size_t notKeptInRoom = 0;
    const size_t ids = (limit - getObjectBinarySize(c.next(c.m_blocks.back()).baseTransaction)) / 32;
    for (size_t i = 0; i < 719; ++i) {
      const int at = placement.parent(top, i);
      const Block parent = at < 0 ? last : c.m_blocks[at];
      last = atTheLimitByIds(c, parent, limit, ids);
      block_verification_context bvc = c.add(last);
      ASSERT_FALSE(bvc.verificationFailed || bvc.addedToMainChain) << "junk " << i;
      keptUnsolicited += c.m_core.have_block(get_block_hash(last)) ? 1 : 0;
      bvc = download(c, last, 1);
      ASSERT_FALSE(bvc.verificationFailed || bvc.addedToMainChain) << "junk " << i;
      notKeptInRoom += bvc.notKept ? 1 : 0;
      ASSERT_LE(c.m_core.downloadBytes(1), c.m_core.downloadRoom(1)) << "junk " << i;
      if (!placement.earnsRoom) {
        ASSERT_EQ(512u * 1024, c.m_core.downloadRoom(1)) << "junk " << i;
      }
    }
    EXPECT_EQ(0u, keptUnsolicited);
    if (placement.earnsRoom) {
      EXPECT_EQ(0u, notKeptInRoom);
    } else {
      EXPECT_GT(notKeptInRoom, 0u);  // the room ran full
    }
    std::vector<Block> branch;
    for (size_t i = 0; i <= depth; ++i) {
      branch.push_back(c.next(i == 0 ? c.m_blocks[top - depth] : branch.back()));
      const block_verification_context bvc = download(c, branch.back(), 2);
      ASSERT_FALSE(bvc.verificationFailed || bvc.markedAsOrphaned || bvc.notKept) << "branch block " << i;
      ASSERT_EQ(i == depth, bvc.switchedToAltChain) << "branch block " << i;
    }
    EXPECT_EQ(get_block_hash(branch.back()), c.m_core.get_tail_id());
  }
}

// A branch that raises its own size limit to 2,000,000 bytes, then siblings of that size
// at its tip: a download holds them in real bytes, within its room and what the branch's
// work earned whatever limit the branch reached, and nobody's else room pays for them.
TEST(CoreAlternativeBounds, RoomCountsRealBytesWhateverLimitTheBranchRaised) {
  const size_t room = 32 * 1024 * 1024;
  CoreContext c(nullptr, nodeAlternatives(room, 2));
  c.start(30);
  Block tip = c.m_blocks[28];
  size_t raisedTo = 0;
  for (size_t i = 0; i < 400 && raisedTo < 2000000; ++i) {
    const std::vector<uint64_t>& sizes = c.m_chain.info(tip).sizes;
    std::vector<uint64_t> window(sizes.end() - std::min<size_t>(sizes.size(), c.m_currency.blockRewardWindow()),
                                 sizes.end());
    const size_t limit = c.m_currency.maxBlockSize(static_cast<size_t>(Common::medianValue(window)));
    raisedTo = std::max(raisedTo, limit);
    const Block next = c.next(tip, {}, std::min<size_t>(limit, 2000000));
    // The main chain keeps ahead, so that the branch stays lighter.
    ASSERT_TRUE(c.addMain(c.next(c.m_blocks.back())).addedToMainChain);
    const block_verification_context bvc = download(c, next, 1);
    ASSERT_FALSE(bvc.verificationFailed || bvc.notKept) << "block " << i;
    tip = next;
    ASSERT_LE(c.m_core.downloadBytes(1), c.m_core.downloadRoom(1)) << "block " << i;
  }
  EXPECT_EQ(2000000u, raisedTo);
  // 2 MB siblings on the tip: at most what is left of the room.
  for (uint32_t nonce = 0; nonce < 10; ++nonce) {
    Block sibling = c.next(tip, {}, 2000000);
    sibling.nonce = nonce;
    const block_verification_context bvc = download(c, sibling, 1);
    EXPECT_FALSE(bvc.verificationFailed);
    EXPECT_LE(c.m_core.downloadBytes(1), c.m_core.downloadRoom(1));
  }
  std::list<Block> held;
  c.m_core.get_alternative_blocks(held);
  size_t bytes = 0;
  for (const Block& b : held) bytes += getObjectBinarySize(b);
  EXPECT_LE(bytes, c.m_core.downloadRoom(1));
  // The other download's room is all its own.
  const Block other = c.next(c.m_blocks[29], {}, 20000);
  EXPECT_FALSE(download(c, other, 2).notKept);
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
  CoreContext c(nullptr, boundedAlternatives(5));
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
// handed in unsolicited or as one of a few downloads that end at random, under the window
// alone (replay) and under the node's rules with small rooms: after every step no block is
// held without its parent or out of the window, no download over its room or past the
// count, and no exception leaves the core.
TEST(CoreAlternativeBounds, RandomKeepsAndCutsLeaveNoBlockWithoutItsParent) {
  CoreContext probe;
  probe.start(2);
  const size_t blockBytes = heldBytes(probe.next(probe.m_blocks.back()));
  struct Case {
    const char* name;
    CoreSettings settings;
  };
  CoreSettings replay;
  replay.alternativeWindow = 6;
  const Case cases[] = {{"replay window", replay},
                        {"node, rooms of 12 blocks, 3 downloads", nodeAlternatives(12 * blockBytes + 40, 3)},
                        {"node, rooms of 3 blocks, 2 downloads", nodeAlternatives(3 * blockBytes + 40, 2)}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CoreContext c(nullptr, k.settings);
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
      const uint64_t id = random() % 5;  // 0: unsolicited
      block_verification_context bvc;
      ASSERT_NO_THROW(bvc = id == 0 ? c.add(b) : download(c, b, id)) << "step " << step;
      ASSERT_FALSE(bvc.verificationFailed) << "step " << step;
      if (random() % 10 == 0) {
        c.m_core.endDownload(1 + random() % 4);
      } else if (random() % 10 == 0) {
        c.m_core.holdForDownload(get_block_hash(known[known.size() - 1 - random() % std::min<size_t>(known.size(), 20)]),
                                 1 + random() % 4);
      }
      if (bvc.addedToMainChain) {
        // The core's own chain: rebuilt from it so that main blocks are built on its top.
        std::list<Block> blocks;
        c.m_core.get_blocks(0, c.m_core.get_current_blockchain_height(), blocks);
        c.m_blocks.assign(blocks.begin(), blocks.end());
        c.m_chain.setChain(c.m_blocks);
      }
      known.push_back(b);
      const uint32_t top = c.m_core.get_current_blockchain_height() - 1;
      std::list<Block> held;
      c.m_core.get_alternative_blocks(held);
      for (const Block& alternative : held) {
        ASSERT_TRUE(c.m_core.have_block(alternative.parentBlockHash)) << "step " << step << ": a block held without its parent";
        ASSERT_LT(top, get_block_height(alternative) + k.settings.alternativeWindow) << "step " << step;
      }
      ASSERT_EQ("", c.m_core.checkStore()) << "step " << step;
      if (k.settings.downloadCount != 0) {
        ASSERT_LE(c.m_core.downloadsHolding(), k.settings.downloadCount) << "step " << step;
        for (uint64_t d = 1; d < 5; ++d) ASSERT_LE(c.m_core.downloadBytes(d), c.m_core.downloadRoom(d));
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
