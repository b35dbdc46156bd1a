// A block's ring signatures checked across threads ahead of its rules: the same verdict,
// the same first failure and the same state as checking them one by one under the lock.
#include <gtest/gtest.h>
#include <sched.h>

#include <mutex>
#include <thread>

#include "Common/StringTools.h"
#include "core/CoreFixture.h"
#include "core/RingCheckPool.h"

namespace CoreTests {
namespace {

class RecordingLogger : public Logging::ILogger {
public:
  void operator()(const std::string&, Logging::Level, boost::posix_time::ptime, const std::string& body) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(body);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }

private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

using State = CoreState;

// What was handed to a core, in order, to be handed to others the same way.
struct Step {
  bool isBlock;
  BinaryArray blob;
  bool keptByBlock;
};

struct Outcome {
  std::vector<std::string> verdicts;  // one line per step
  std::vector<std::string> log;
};

std::string verdictOf(const block_verification_context& bvc) {
  return "block added=" + std::to_string(bvc.addedToMainChain) + " failed=" + std::to_string(bvc.verificationFailed) +
         " switched=" + std::to_string(bvc.switchedToAltChain) + " orphan=" + std::to_string(bvc.markedAsOrphaned);
}

std::string verdictOf(const tx_verification_context& tvc) {
  return "tx added=" + std::to_string(tvc.addedToPool) + " failed=" + std::to_string(tvc.verificationFailed);
}

// A core checking ring signatures with `threads` threads, fed `steps`.
Outcome replay(const Currency& currency, const Block& first, const std::vector<Step>& steps, size_t threads,
               std::unique_ptr<State>& finalState) {
  RecordingLogger logger;
  CoreSettings settings;
  settings.ringCheckThreads = threads;
  core c(currency, logger, std::unique_ptr<IBlockchainStorage>(new MemoryBlockchainStorage()), settings);
  EXPECT_TRUE(c.initWithFirstBlock(first));
  Outcome outcome;
  for (const Step& step : steps) {
    if (step.isBlock) {
      block_verification_context bvc;
      c.handle_incoming_block_blob(step.blob, bvc, false, false);
      outcome.verdicts.push_back(verdictOf(bvc));
    } else {
      tx_verification_context tvc;
      c.handle_incoming_tx(step.blob, tvc, step.keptByBlock);
      outcome.verdicts.push_back(verdictOf(tvc));
    }
  }
  for (const std::string& line : logger.lines()) {
    if (line.find("refused") != std::string::npos) {
      outcome.log.push_back(line);
    }
  }
  finalState.reset(new State(c));
  return outcome;
}

class CoreRingChecks : public CoreFixture {
protected:
  block_verification_context record(const Block& b) {
    m_steps.push_back({true, toBinaryArray(b), false});
    return add(b);
  }
  tx_verification_context recordTx(const Transaction& tx, bool keptByBlock = false) {
    m_steps.push_back({false, toBinaryArray(tx), keptByBlock});
    return addTx(tx, keptByBlock);
  }

  std::vector<Step> m_steps;
};

// A transaction whose ring signature held when its block was made and no longer holds:
// its block is detached by a switch (its transactions go back to the pool unchecked) and
// the ring member it named by index is another output on the new branch. A block then
// lists it among valid ones.
TEST_F(CoreRingChecks, BlockWithAnInvalidSignatureInTheMiddleIsRefusedAlikeSeriallyAndInParallel) {
  start(12);
  const Block fork = m_blocks.back();
  const size_t unlockWindow = m_currency.minedMoneyUnlockWindow();
  for (const Block& b : m_blocks) {
    if (&b != &m_blocks[0]) m_steps.push_back({true, toBinaryArray(b), false});
  }
  Block top = fork;
  for (size_t i = 0; i <= unlockWindow; ++i) {
    top = next(top);
    ASSERT_TRUE(record(top).addedToMainChain);
    m_blocks.push_back(top);
    m_chain.setChain(m_blocks);
  }
  AccountBase to;
  to.generate();
  // Spends block 2 with block 13's output, which only the main branch has, in its ring.
  const Transaction broken = m_chain.spend({m_blocks[2]}, {m_blocks[13]}, 2, m_currency.minimumFee(), to);
  ASSERT_TRUE(recordTx(broken).addedToPool);
  const Block carrying = next(top, {broken});
  ASSERT_TRUE(record(carrying).addedToMainChain);

  // A heavier branch from block 12 without it.
  std::vector<Block> branch(m_blocks.begin(), m_blocks.begin() + 13);
  Block branchTop = fork;
  block_verification_context bvc;
  for (size_t i = 0; i <= unlockWindow + 2; ++i) {
    branchTop = next(branchTop);
    branch.push_back(branchTop);
    bvc = record(branchTop);
  }
  ASSERT_TRUE(bvc.switchedToAltChain);
  m_blocks = branch;
  m_chain.setChain(m_blocks);
  ASSERT_EQ(1u, m_core.getPoolTransactions().size());

  // Valid spends around it, rings of 3 from the blocks both branches share, and one
  // the pool does not have.
  const std::vector<Block> shared(m_blocks.begin(), m_blocks.begin() + 13);
  std::vector<Transaction> valid;
  for (size_t h : {1, 3, 4, 5, 6, 7, 8, 9, 10}) {
    valid.push_back(m_chain.spend({m_blocks[h]}, shared, 3, m_currency.minimumFee(), to));
    ASSERT_TRUE(recordTx(valid.back()).addedToPool);
  }
  const Transaction unknown = m_chain.spend({m_blocks[11]}, shared, 3, m_currency.minimumFee(), to);
  auto list = [&](std::initializer_list<int> picks) {
    // >= 0: valid[i]; -1: the broken one; -2: the one not in the pool.
    std::vector<Transaction> txs;
    for (int p : picks) txs.push_back(p == -1 ? broken : p == -2 ? unknown : valid[static_cast<size_t>(p)]);
    return txs;
  };
  // The first failure decides; a listed transaction missing from the pool is a cheap rule,
  // found before any ring is checked, wherever it stands in the list.
  ASSERT_TRUE(record(next(branchTop, list({0, 1, 2, 3, -1, 4, 5, 6, 7, 8}))).verificationFailed);
  ASSERT_TRUE(record(next(branchTop, list({0, 1, 2, 3, -1, 4, -2, 5}))).verificationFailed);
  ASSERT_TRUE(record(next(branchTop, list({0, -2, 1, -1, 2}))).verificationFailed);
  ASSERT_TRUE(record(next(branchTop, list({-1}))).verificationFailed);
  const Block accepted = next(branchTop, list({0, 1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_TRUE(record(accepted).addedToMainChain);

  std::unique_ptr<State> serialState, parallelState;
  const Outcome serial = replay(m_currency, m_blocks[0], m_steps, 1, serialState);
  const std::string ring = "refused: ring signature does not verify";
  const std::string pool = "refused: listed transaction " + Common::podToHex(getObjectHash(unknown));
  ASSERT_EQ(4u, serial.log.size());
  EXPECT_NE(std::string::npos, serial.log[0].find(ring)) << serial.log[0];
  EXPECT_NE(std::string::npos, serial.log[1].find(pool)) << serial.log[1];
  EXPECT_NE(std::string::npos, serial.log[2].find(pool)) << serial.log[2];
  EXPECT_NE(std::string::npos, serial.log[3].find(ring)) << serial.log[3];
  for (size_t threads : {2, 4, 8}) {
    const Outcome parallel = replay(m_currency, m_blocks[0], m_steps, threads, parallelState);
    EXPECT_EQ(serial.verdicts, parallel.verdicts) << threads << " threads";
    EXPECT_EQ(serial.log, parallel.log) << threads << " threads";
    EXPECT_TRUE(*serialState == *parallelState) << threads << " threads";
  }
  EXPECT_EQ(get_block_hash(accepted), serialState->tail);
  ASSERT_EQ(1u, serialState->pool.size());
  EXPECT_TRUE(serialState->pool[0] == broken);
}

// Transactions arriving together (a block's during sync, or a relayed batch): checked
// ahead across threads, then admitted one by one with the same verdicts as without.
TEST_F(CoreRingChecks, TransactionsArrivingTogetherGetTheVerdictsOfOneByOneAdmission) {
  start(20);  // blocks 1..8 unlocked
  for (const Block& b : m_blocks) {
    if (&b != &m_blocks[0]) m_steps.push_back({true, toBinaryArray(b), false});
  }
  std::vector<Transaction> txs;
  for (size_t h = 1; h <= 8; ++h) {
    txs.push_back(spendBlock(h, 4));
  }
  txs[2].signatures[0][1].data[3] ^= 1;  // no longer verifies
  txs[5].signatures[0][0].data[40] ^= 1;
  txs.push_back(txs[0]);                  // known already when it comes again
  std::vector<BinaryArray> blobs;
  for (const Transaction& tx : txs) blobs.push_back(toBinaryArray(tx));

  std::vector<std::string> expected;
  for (size_t threads : {1, 4}) {
    for (bool keptByBlock : {false, true}) {
      RecordingLogger logger;
      CoreSettings settings;
      settings.ringCheckThreads = threads;
      core c(m_currency, logger, std::unique_ptr<IBlockchainStorage>(new MemoryBlockchainStorage()), settings);
      ASSERT_TRUE(c.initWithFirstBlock(m_blocks[0]));
      for (size_t i = 1; i < m_blocks.size(); ++i) {
        block_verification_context bvc;
        c.handle_incoming_block(m_blocks[i], bvc, false, false);
        ASSERT_TRUE(bvc.addedToMainChain);
      }
      c.checkTransactionRingsAhead(blobs);
      std::vector<std::string> verdicts;
      for (const BinaryArray& blob : blobs) {
        tx_verification_context tvc;
        c.handle_incoming_tx(blob, tvc, keptByBlock);
        verdicts.push_back(verdictOf(tvc));
      }
      verdicts.push_back("pool " + std::to_string(c.getPoolTransactions().size()));
      if (threads == 1) {
        EXPECT_EQ("tx added=0 failed=1", verdicts[2]);
        EXPECT_EQ("tx added=0 failed=1", verdicts[5]);
        EXPECT_EQ("pool 6", verdicts.back()) << ::testing::PrintToString(verdicts);
        if (!keptByBlock) expected = verdicts;
      } else {
        EXPECT_EQ(expected, verdicts) << "kept by block " << keptByBlock;
      }
    }
  }
}

// ---- Rings checked ahead, outside the lock, wherever the transaction comes from.

// A transfer of block `h`'s base output whose one input names that output `members` times
// (a ring the rules take), signed over all of them; with `spoiled`, one signature in the
// middle no longer verifies, which only checking the whole ring finds.
Transaction wideRing(CoreContext& c, size_t h, size_t members, bool spoiled) {
  Transaction tx = c.spendBlock(h, 1);
  KeyInput& input = boost::get<KeyInput>(tx.inputs[0]);
  input.ringOffsets.resize(members, 0);
  const Block& source = c.m_blocks[h];
  KeyPair ephemeral;
  Crypto::KeyImage image;
  generate_key_image_helper(c.m_chain.miner().getAccountKeys(),
                            getTransactionPublicKeyFromExtra(source.baseTransaction.extra), 0, ephemeral, image);
  const Crypto::PublicKey key = TestChain::outputKey(source);
  const std::vector<const Crypto::PublicKey*> ring(members, &key);
  tx.signatures[0].resize(members);
  Crypto::generate_ring_signature(getObjectHash(static_cast<const TransactionPrefix&>(tx)), image, ring.data(),
                                  members, ephemeral.secretKey, 0, tx.signatures[0].data());
  if (spoiled) {
    tx.signatures[0][members / 2].data[5] ^= 1;
  }
  return tx;
}

// A junk transaction with a 500-member ring and one spoiled signature, sent alone or carried
// by a block off the top (a lighter one, unsolicited or downloaded): its ring is checked
// across the ring-check threads before the lock is taken, and the rules under the lock take
// that verdict (answered from what was kept) instead of checking it there. Valid rings of
// the same size arriving the same ways are still taken.
TEST(CoreRingChecksAhead, LooseTransactionsAndThoseOfBlocksOffTheTopAreCheckedOutsideTheLock) {
  enum class Way { alone, unsolicitedLighterBlock, downloadedLighterBlock };
  struct Case {
    const char* name;
    Way way;
  };
  const Case cases[] = {
      {"sent alone", Way::alone},
      {"carried by a lighter block sent unsolicited", Way::unsolicitedLighterBlock},
      {"carried by a lighter block of a download", Way::downloadedLighterBlock},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CoreSettings settings = CoreSettings::node();
    settings.fixedDifficulty = true;
    settings.checkTimestamps = false;
    settings.ringCheckThreads = 4;
    RecordingLogger log;
    CoreContext c(nullptr, settings, &log);
    c.start(30);
    const Transaction junk = wideRing(c, 1, 500, true);
    const Transaction valid = wideRing(c, 2, 500, false);
    ASSERT_GT(getObjectBinarySize(junk), 32000u);
    const size_t keptBefore = c.m_core.ringVerdictsKept();
    const size_t answeredBefore = c.m_core.ringVerdictsAnswered();
    if (k.way == Way::alone) {
      const tx_verification_context refused = c.addTx(junk);
      EXPECT_TRUE(refused.verificationFailed);
      EXPECT_FALSE(refused.addedToPool);
      EXPECT_TRUE(c.addTx(valid).addedToPool);
    } else {
      // Lighter: blocks on blocks 27 and 28 beside the main chain's 28 to 30, one ring each
      // (two would pass the block size).
      for (const Transaction* tx : {&junk, &valid}) {
        const Block lighter = c.next(c.m_blocks[tx == &junk ? 28 : 27], {*tx});
        const std::vector<BinaryArray> carried{toBinaryArray(*tx)};
        block_verification_context bvc;
        if (k.way == Way::unsolicitedLighterBlock) {
          c.m_core.handleIncomingBlockWithTransactions(toBinaryArray(lighter), carried, bvc, false);
        } else {
          c.m_core.handleDownloadedBlock(toBinaryArray(lighter), carried, bvc, 1);
        }
        EXPECT_FALSE(bvc.addedToMainChain);
        EXPECT_FALSE(bvc.verificationFailed) << ::testing::PrintToString(log.lines());
      }
      const std::vector<Transaction> pool = c.m_core.getPoolTransactions();
      ASSERT_EQ(1u, pool.size());
      EXPECT_TRUE(pool[0] == valid);
    }
    EXPECT_EQ(2u, c.m_core.ringVerdictsKept() - keptBefore);
    EXPECT_EQ(2u, c.m_core.ringVerdictsAnswered() - answeredBefore);
  }
}

// With one ring-check thread the rules check on the spot, as the serial judge: the same
// verdicts, nothing kept.
TEST(CoreRingChecksAhead, OneThreadChecksUnderTheLockWithTheSameVerdicts) {
  CoreSettings settings;
  settings.ringCheckThreads = 1;
  CoreContext c(nullptr, settings);
  c.start(30);
  EXPECT_TRUE(c.addTx(wideRing(c, 1, 500, true)).verificationFailed);
  EXPECT_TRUE(c.addTx(wideRing(c, 2, 500, false)).addedToPool);
  EXPECT_EQ(0u, c.m_core.ringVerdictsKept());
  EXPECT_EQ(0u, c.m_core.ringVerdictsAnswered());
}

// ---- Ring members as the chain keeps them.

// The chain keeps each output's key prepared beside it; after a switch the outputs at the
// switched heights are the new branch's, and rings naming them must be checked against
// those keys, not the detached ones'. (The core checks on every hardware thread here, so a
// block with transactions has its output keys prepared ahead with its ring checks.)
TEST(CoreRingMembers, RingsNameTheOutputsOfTheBranchTheChainSwitchedTo) {
  CoreContext context([](CurrencyBuilder& b) { b.minedMoneyUnlockWindow(1); });
  context.start(12);
  const Block fork = context.m_blocks.back();
  const Block main13 = context.next(fork);
  ASSERT_TRUE(context.addMain(main13).addedToMainChain);
  const Block a13 = context.next(fork);
  ASSERT_FALSE(context.add(a13).addedToMainChain);
  const Block a14 = context.next(a13);
  const block_verification_context switched = context.add(a14);
  ASSERT_TRUE(switched.switchedToAltChain);
  context.m_blocks.pop_back();
  context.m_blocks.push_back(a13);
  context.m_blocks.push_back(a14);
  context.m_chain.setChain(context.m_blocks);
  ASSERT_TRUE(context.addMain(context.next(a14)).addedToMainChain);

  AccountBase to;
  to.generate();
  const uint64_t fee = context.m_currency.minimumFee();
  // a13's output as the real member, and as a decoy beside block 2's.
  const Transaction spendsA13 = context.m_chain.spend({a13}, {}, 1, fee, to);
  const Transaction decoyA13 = context.m_chain.spend({context.m_blocks[2]}, {a13}, 2, fee, to);
  // Signed against main13's key where a13's output now stands: refused.
  TestChain detached = context.m_chain;
  std::vector<Block> oldChain(context.m_blocks.begin(), context.m_blocks.begin() + 13);
  oldChain.push_back(main13);
  detached.setChain(oldChain);
  const Transaction spendsMain13 = detached.spend({main13}, {}, 1, fee, to);
  for (const Transaction* tx : {&spendsA13, &decoyA13}) {
    const tx_verification_context tvc = context.addTx(*tx);
    EXPECT_TRUE(tvc.addedToPool);
    EXPECT_FALSE(tvc.verificationFailed);
  }
  const tx_verification_context refused = context.addTx(spendsMain13);
  EXPECT_FALSE(refused.addedToPool);
  EXPECT_TRUE(refused.verificationFailed);
  const Block withSpends = context.next(context.m_blocks.back(), {spendsA13, decoyA13});
  ASSERT_TRUE(context.addMain(withSpends).addedToMainChain);
  // That block's output keys were prepared beside its ring checks, ahead of its push: its
  // base output stands in rings like any other.
  ASSERT_TRUE(context.addMain(context.next(withSpends)).addedToMainChain);
  const tx_verification_context tvc =
      context.addTx(context.m_chain.spend({withSpends}, {}, 1, fee, to));
  EXPECT_TRUE(tvc.addedToPool);
  EXPECT_FALSE(tvc.verificationFailed);
}

// A peer's answer during sync: its blocks' output keys are prepared together before the
// blocks come in one by one; rings naming those outputs verify, and keys prepared for a
// block that never comes change nothing.
TEST(CoreRingMembers, OutputsOfBlocksPreparedTogetherStandInRings) {
  CoreContext context([](CurrencyBuilder& b) { b.minedMoneyUnlockWindow(1); });
  context.start(12);
  const Transaction spend = context.spendBlock(2, 3);
  ASSERT_TRUE(context.addTx(spend).addedToPool);
  std::vector<Block> answer{context.next(context.m_blocks.back(), {spend})};
  answer.push_back(context.next(answer.back()));
  answer.push_back(context.next(answer.back()));
  const Block neverSent = context.next(answer.back());
  const BinaryArray spendBlob = toBinaryArray(spend);
  std::vector<Block> prepared = answer;
  prepared.push_back(neverSent);
  context.m_core.prepareBlocksAhead(prepared, {&spendBlob});
  for (const Block& b : answer) {
    ASSERT_TRUE(context.addMain(b).addedToMainChain);
  }
  AccountBase to;
  to.generate();
  const uint64_t fee = context.m_currency.minimumFee();
  for (const Block& b : answer) {
    const tx_verification_context tvc = context.addTx(context.m_chain.spend({b}, {}, 1, fee, to));
    EXPECT_TRUE(tvc.addedToPool);
    EXPECT_FALSE(tvc.verificationFailed);
  }
  // A block in place of the one never sent: its own keys, prepared on its push.
  const Block instead = context.next(answer.back());
  ASSERT_TRUE(context.addMain(instead).addedToMainChain);
  ASSERT_TRUE(context.addMain(context.next(instead)).addedToMainChain);
  const tx_verification_context tvc = context.addTx(context.m_chain.spend({instead}, {}, 1, fee, to));
  EXPECT_TRUE(tvc.addedToPool);
}

// ---- The pool and the verdicts on their own.

struct SignedRing {
  std::vector<Crypto::PublicKey> keys;
  std::vector<Crypto::RingMember> members;
  std::vector<Crypto::Signature> signatures;
  std::vector<const Crypto::RingMember*> pointers;
  Crypto::KeyImage image;
  Crypto::Hash hash;

  explicit SignedRing(size_t n) : keys(n), members(n), signatures(n) {
    Crypto::SecretKey secret;
    std::vector<const Crypto::PublicKey*> keyPointers;
    for (size_t i = 0; i < n; ++i) {
      Crypto::SecretKey s;
      Crypto::generate_keys(keys[i], s);
      if (i == 0) secret = s;
      keyPointers.push_back(&keys[i]);
      Crypto::prepare_ring_member(keys[i], members[i]);
      pointers.push_back(&members[i]);
    }
    hash = Crypto::rand<Crypto::Hash>();
    Crypto::generate_key_image(keys[0], secret, image);
    Crypto::generate_ring_signature(hash, image, keyPointers.data(), n, secret, 0, signatures.data());
  }
  RingCheck check() const { return RingCheck(hash, image, pointers.data(), keys.size(), signatures.data()); }
};

std::vector<RingCheck> checksWithFailuresAt(const std::vector<size_t>& failing, size_t count) {
  std::vector<RingCheck> checks;
  for (size_t i = 0; i < count; ++i) {
    SignedRing ring(1 + i % 4);
    RingCheck check = ring.check();
    if (std::find(failing.begin(), failing.end(), i) != failing.end()) {
      check.signatures[0].data[7] ^= 1;
    }
    checks.push_back(std::move(check));
  }
  return checks;
}

TEST(RingCheckPool, EveryCheckBeforeTheFirstFailureIsValidAndTheFirstFailureIsFound) {
  struct Case {
    std::vector<size_t> failing;
    size_t count;
  };
  const std::vector<Case> cases = {{{}, 24}, {{0}, 24}, {{11}, 24}, {{23}, 24}, {{5, 17}, 24}, {{}, 1}, {{0}, 1}};
  for (size_t threads : {1, 2, 4, 8}) {
    RingCheckPool pool(threads);
    EXPECT_EQ(threads, pool.threads());
    for (const Case& c : cases) {
      const std::vector<RingCheck> checks = checksWithFailuresAt(c.failing, c.count);
      const size_t first = c.failing.empty() ? c.count : c.failing[0];
      for (int round = 0; round < 3; ++round) {
        const std::vector<int8_t> verdicts = pool.run(checks);
        ASSERT_EQ(c.count, verdicts.size());
        for (size_t i = 0; i < first; ++i) EXPECT_EQ(1, verdicts[i]) << threads << " threads, check " << i;
        if (first < c.count) {
          EXPECT_EQ(0, verdicts[first]) << threads << " threads";
        }
        for (size_t i = first + 1; i < c.count; ++i) {
          // Past the first failure: unchecked, or the check's true verdict.
          const bool valid = std::find(c.failing.begin(), c.failing.end(), i) == c.failing.end();
          EXPECT_TRUE(verdicts[i] == -1 || verdicts[i] == (valid ? 1 : 0)) << threads << " threads, check " << i;
        }
      }
    }
  }
}

TEST(RingCheckPool, CallersAtTheSameTimeEachGetTheirOwnVerdicts) {
  RingCheckPool pool(4);
  const std::vector<RingCheck> good = checksWithFailuresAt({}, 16);
  const std::vector<RingCheck> bad = checksWithFailuresAt({9}, 16);
  std::vector<std::thread> callers;
  std::vector<int> wrong(6, 0);
  for (size_t t = 0; t < wrong.size(); ++t) {
    callers.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        const std::vector<int8_t> v = pool.run(t % 2 == 0 ? good : bad);
        if (t % 2 == 0 ? v != std::vector<int8_t>(16, 1) : (v[8] != 1 || v[9] != 0)) ++wrong[t];
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(std::vector<int>(6, 0), wrong);
}

TEST(RingCheckPool, ForEachRunsEveryJobOnceWhateverTheThreadsAndCallers) {
  for (size_t threads : {1, 2, 8}) {
    RingCheckPool pool(threads);
    std::vector<std::thread> callers;
    std::vector<std::vector<std::atomic<int>>> runs(3);
    for (auto& r : runs) r = std::vector<std::atomic<int>>(257);
    for (size_t t = 0; t < runs.size(); ++t) {
      callers.emplace_back([&, t] {
        for (int round = 0; round < 4; ++round) pool.forEach(runs[t].size(), [&](size_t i) { ++runs[t][i]; });
      });
    }
    for (auto& caller : callers) caller.join();
    for (size_t t = 0; t < runs.size(); ++t) {
      for (size_t i = 0; i < runs[t].size(); ++i) EXPECT_EQ(4, runs[t][i].load()) << threads << " threads, job " << i;
    }
  }
}

// A CPU mask (taskset, a container's cpuset) leaves fewer CPUs than the machine has: the
// pool takes one thread per CPU it may run on. Narrowed on a thread of its own, so the test
// program's other threads keep their mask.
TEST(RingCheckPool, TakesOneThreadPerCpuOfTheAffinityMask) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(0, sched_getaffinity(0, sizeof(allowed), &allowed));
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  for (size_t count : {size_t(1), size_t(2), cpus.size()}) {
    if (count > cpus.size()) continue;
    size_t threads = 0;
    int narrowed = -1;
    std::thread([&] {
      cpu_set_t mask;
      CPU_ZERO(&mask);
      for (size_t i = 0; i < count; ++i) CPU_SET(cpus[i], &mask);
      narrowed = sched_setaffinity(0, sizeof(mask), &mask);
      threads = RingCheckPool().threads();
    }).join();
    ASSERT_EQ(0, narrowed) << count << " CPUs";
    EXPECT_EQ(count, threads) << count << " CPUs";
  }
}

TEST(RingCheckVerdicts, AnswersFromVerdictsForTheSameDataAndChecksAnythingElse) {
  SignedRing a(3), b(2);
  std::vector<RingCheck> checks = {a.check(), b.check()};
  // Verdicts opposite to the truth for a, none for b: only a's data gets the recorded one.
  RingCheckVerdicts verdicts(checks, {0, -1});
  EXPECT_FALSE(verdicts.checkRing(a.hash, a.image, a.pointers.data(), 3, a.signatures.data()));
  EXPECT_TRUE(verdicts.checkRing(b.hash, b.image, b.pointers.data(), 2, b.signatures.data()));
  Crypto::Hash otherHash = a.hash;
  otherHash.data[0] ^= 1;
  EXPECT_FALSE(verdicts.checkRing(otherHash, a.image, a.pointers.data(), 3, a.signatures.data()));
  std::vector<Crypto::Signature> changed = a.signatures;
  changed[2].data[40] ^= 1;
  EXPECT_FALSE(verdicts.checkRing(a.hash, a.image, a.pointers.data(), 3, changed.data()));
  EXPECT_EQ(1u, verdicts.answered());
  RingCheckVerdicts truthful(checks, {1, 1});
  EXPECT_TRUE(truthful.checkRing(a.hash, a.image, a.pointers.data(), 3, a.signatures.data()));
  EXPECT_EQ(1u, truthful.answered());
}

// Verdicts are kept by what they cost, whatever their rings' sizes: never more than the
// bound, a verdict alone larger than it not at all, and the ones kept still answered.
TEST(RingCheckVerdicts, KeepsNoMoreThanItsByteBoundWhateverTheRingSizes) {
  SignedRing small(2);
  const size_t hugeSize =
      RingCheckVerdicts::kByteCapacity / (sizeof(Crypto::PublicKey) + sizeof(Crypto::Signature));
  const std::vector<const Crypto::RingMember*> hugeRing(hugeSize, &small.members[0]);
  const std::vector<Crypto::Signature> hugeSignatures(hugeSize);
  RingCheckVerdicts verdicts;
  std::vector<RingCheck> checks;
  checks.emplace_back(small.hash, small.image, hugeRing.data(), hugeSize, hugeSignatures.data());
  checks.push_back(small.check());
  // Verdicts opposite to the truth: an answer shows it came from what was kept.
  verdicts.add(std::move(checks), {1, 0});
  EXPECT_EQ(1u, verdicts.size());
  EXPECT_LE(verdicts.bytes(), RingCheckVerdicts::kByteCapacity);
  EXPECT_FALSE(
      verdicts.checkRing(small.hash, small.image, small.pointers.data(), 2, small.signatures.data()));
  EXPECT_EQ(1u, verdicts.answered());
  // Many rings of a tenth of the bound each: the bound holds after every addition.
  const size_t tenthSize = hugeSize / 10;
  for (uint8_t round = 0; round < 30; ++round) {
    std::vector<Crypto::Signature> signatures(tenthSize);
    signatures[0].data[0] = round;
    std::vector<RingCheck> tenth;
    tenth.emplace_back(small.hash, small.image, hugeRing.data(), tenthSize, signatures.data());
    verdicts.add(std::move(tenth), {0});
    ASSERT_LE(verdicts.bytes(), RingCheckVerdicts::kByteCapacity) << int(round);
    ASSERT_GE(verdicts.size(), 1u) << int(round);
  }
}

}  // namespace
}  // namespace CoreTests
