// A heavier branch that fails its chain switch: under the node's rules it costs one failed
// switch, is refused at once when offered again (its failing block and every block above
// it), and its sender is at fault whichever of its blocks came last; blocks below the
// failing one and honest branches still take over. A failed switch writes nothing to the
// storage, so a crash in the middle of one loses no stored block.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "core-storage/FileBlockchainStorage.h"
#include "core/CoreFixture.h"

namespace CoreTests {
namespace {

class SwitchLog : public Logging::ILogger {
public:
  void operator()(const std::string&, Logging::Level, boost::posix_time::ptime,
                  const std::string& body) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failedSwitches += body.find("Chain switch failed") != std::string::npos ? 1 : 0;
  }
  size_t failedSwitches() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failedSwitches;
  }

private:
  std::mutex m_mutex;
  size_t m_failedSwitches = 0;
};

// Counts what reaches the storage.
class CountingStorage : public MemoryBlockchainStorage {
public:
  void push(BlockEntry&& entry) override {
    ++writes;
    MemoryBlockchainStorage::push(std::move(entry));
  }
  void pop() override {
    ++writes;
    MemoryBlockchainStorage::pop();
  }
  size_t writes = 0;
};

// The file storage; with killAt set, the process kills itself (SIGKILL) as that write (a
// push or a pop, counted from 1) begins.
class KillingStorage : public FileBlockchainStorage {
public:
  void push(BlockEntry&& entry) override {
    step();
    FileBlockchainStorage::push(std::move(entry));
  }
  void pop() override {
    step();
    FileBlockchainStorage::pop();
  }
  size_t writes = 0;
  size_t killAt = 0;

private:
  void step() {
    if (++writes == killAt) {
      ::raise(SIGKILL);
    }
  }
};

// A main chain of `length` blocks after the first, and branches forking `depth` below its
// top, one block heavier than it.
struct Branches {
  Branches(size_t length, size_t depth) : c(nullptr, factorySettings()) {
    c.start(length);
    fork = c.m_blocks[length - depth];
    // Spends block 1 (below every fork), one signature spoiled.
    bad = c.spendBlock(1, 3);
    bad.signatures[0][1].data[9] ^= 1;
  }
  static CoreSettings factorySettings() {
    CoreSettings settings;
    settings.ringCheckThreads = 1;  // no threads: the crash tests fork
    return settings;
  }
  // `depth` + 1 blocks on the fork; the one at `badAt` (1: the first) carries the broken
  // transaction; `variant` tells apart branches without one.
  std::vector<Block> branch(size_t badAt, uint64_t variant = 0) {
    std::vector<Block> blocks;
    Block parent = fork;
    const size_t count = c.m_blocks.size() - 1 - c.m_chain.info(fork).height + 1;
    for (size_t i = 1; i <= count; ++i) {
      Block b = i == badAt ? c.next(parent, {bad}) : c.next(parent);
      if (variant != 0 && i == 1) {
        b.timestamp += variant;
        c.m_chain.record(b, parent, getObjectBinarySize(b.baseTransaction), 0);
      }
      blocks.push_back(b);
      parent = b;
    }
    return blocks;
  }
  std::vector<BinaryArray> carried(const Block& b) const {
    return b.transactionHashes.empty() ? std::vector<BinaryArray>{}
                                       : std::vector<BinaryArray>{toBinaryArray(bad)};
  }

  CoreContext c;
  Block fork;
  Transaction bad;
};

block_verification_context offer(core& node, const Branches& w, const Block& b, uint64_t download) {
  block_verification_context bvc;
  if (download == 0) {
    node.handleIncomingBlockWithTransactions(toBinaryArray(b), w.carried(b), bvc, false);
  } else {
    node.handleDownloadedBlock(toBinaryArray(b), w.carried(b), bvc, download);
  }
  return bvc;
}

std::unique_ptr<core> nodeOn(Branches& w, std::unique_ptr<IBlockchainStorage> storage, Logging::ILogger& log,
                             const CoreSettings& settings) {
  std::unique_ptr<core> node(new core(w.c.m_currency, log, std::move(storage), settings));
  EXPECT_TRUE(node->initWithFirstBlock(w.c.m_blocks[0]));
  for (size_t i = 1; i < w.c.m_blocks.size(); ++i) {
    block_verification_context bvc;
    node->handle_incoming_block_blob(toBinaryArray(w.c.m_blocks[i]), bvc, false, false);
    EXPECT_TRUE(bvc.addedToMainChain) << "main block " << i;
  }
  return node;
}

// The invalid branch is offered as a download, then again as another download and block by
// block unsolicited; then an honest heavier branch comes. Its invalid block early, or
// further up with valid blocks below it that honest branches may share.
TEST(CoreSwitchVerdict, InvalidBranchCostsOneSwitchWritesNothingAndIsRefusedAtOnceAfterwards) {
  for (size_t badAt : {size_t(1), size_t(5)}) {
    SCOPED_TRACE("invalid block at " + std::to_string(badAt));
    Branches w(60, 40);
    const std::vector<Block> invalid = w.branch(badAt);
    SwitchLog log;
    CountingStorage* storage = new CountingStorage();
    std::unique_ptr<core> node = nodeOn(w, std::unique_ptr<IBlockchainStorage>(storage), log, nodeAlternatives());
    const Crypto::Hash top = node->get_tail_id();
    const size_t writesBefore = storage->writes;

    for (size_t i = 0; i + 1 < invalid.size(); ++i) {
      const block_verification_context bvc = offer(*node, w, invalid[i], 1);
      ASSERT_FALSE(bvc.verificationFailed || bvc.notKept || bvc.addedToMainChain) << "block " << i + 1;
    }
    // The heavier block is valid itself: the branch below it fails.
    block_verification_context bvc = offer(*node, w, invalid.back(), 1);
    EXPECT_TRUE(bvc.verificationFailed);
    EXPECT_TRUE(bvc.branchInvalid);
    EXPECT_FALSE(bvc.addedToMainChain);
    EXPECT_EQ(1u, log.failedSwitches());
    EXPECT_EQ(top, node->get_tail_id());
    EXPECT_EQ(writesBefore, storage->writes) << "a failed switch wrote to the storage";
    EXPECT_EQ(invalid.size() - (badAt - 1), node->invalidBlocksKept());
    node->endDownload(1);
    // The blocks the switch popped and pushed back stand in rings with their own keys.
    AccountBase to;
    to.generate();
    const std::vector<Block>& main = w.c.m_blocks;
    const Transaction aboveTheFork =
        w.c.m_chain.spend({main[45]}, {main[30], main[48]}, 3, w.c.m_currency.minimumFee(), to);
    tx_verification_context tvc;
    node->handle_incoming_tx(toBinaryArray(aboveTheFork), tvc, false);
    EXPECT_TRUE(tvc.addedToPool);

    // Offered again: every block from the invalid one up is refused at once, with the verdict
    // that makes its sender at fault; so are new children of them. No switch is tried.
    for (uint64_t download : {uint64_t(2), uint64_t(0)}) {
      for (size_t i = 0; i < invalid.size(); ++i) {
        bvc = offer(*node, w, invalid[i], download);
        if (i + 1 < badAt) {
          EXPECT_FALSE(bvc.verificationFailed || bvc.branchInvalid) << "valid block " << i + 1;
        } else {
          EXPECT_TRUE(bvc.verificationFailed && bvc.branchInvalid)
              << "block " << i + 1 << ", download " << download;
        }
      }
      node->endDownload(2);
    }
    for (size_t at : {badAt - 1, invalid.size() - 1}) {
      bvc = offer(*node, w, w.c.next(invalid[at], {}), 0);
      EXPECT_TRUE(bvc.verificationFailed && bvc.branchInvalid) << "a child of block " << at + 1;
    }
    // A grandchild of the invalid block through a new child: no parent here, no switch.
    const Block child = w.c.next(invalid[badAt - 1], {});
    EXPECT_TRUE(offer(*node, w, w.c.next(child, {}), 0).markedAsOrphaned);
    EXPECT_EQ(1u, log.failedSwitches());
    EXPECT_EQ(writesBefore, storage->writes);
    EXPECT_EQ(top, node->get_tail_id());
    EXPECT_EQ("", node->checkStore());

    // An honest branch as heavy, sharing the valid blocks below the invalid one: it takes
    // over, writing only the heights that changed.
    std::vector<Block> honest(invalid.begin(), invalid.begin() + (badAt - 1));
    Block parent = badAt > 1 ? honest.back() : w.fork;
    while (honest.size() < invalid.size()) {
      honest.push_back(w.c.next(parent, {}, 0));
      if (honest.size() == badAt) {
        honest.back().timestamp += 7;
        w.c.m_chain.record(honest.back(), parent, getObjectBinarySize(honest.back().baseTransaction), 0);
      }
      parent = honest.back();
    }
    for (size_t i = 0; i < honest.size(); ++i) {
      bvc = offer(*node, w, honest[i], 3);
      ASSERT_FALSE(bvc.verificationFailed || bvc.branchInvalid) << "honest block " << i + 1;
    }
    EXPECT_TRUE(bvc.switchedToAltChain);
    EXPECT_EQ(get_block_hash(honest.back()), node->get_tail_id());
    EXPECT_EQ(writesBefore + 40 + honest.size(), storage->writes);
    EXPECT_EQ(1u, log.failedSwitches());
  }
}

// The remembered blocks stay within their bound however long the failed branches: the oldest
// (the tips of the first branch) are forgotten first, and its failing block, remembered last
// of it, is still refused; a forgotten tip offered again finds no parent (no switch). A valid
// sibling of the failing blocks is still taken.
TEST(CoreSwitchVerdict, RememberedInvalidBlocksStayWithinTheirBound) {
  const size_t length = core::kInvalidBlocksKept / 2 + 50;
  Branches w(length, length);  // forking at the first block
  CoreSettings settings = nodeAlternatives();
  settings.alternativeWindow = 0;
  SwitchLog log;
  std::unique_ptr<core> node =
      nodeOn(w, std::unique_ptr<IBlockchainStorage>(new MemoryBlockchainStorage()), log, settings);
  std::vector<std::vector<Block>> branches;
  for (uint64_t variant : {1, 2}) {
    branches.push_back(w.branch(1, variant));
    block_verification_context bvc;
    for (const Block& b : branches.back()) {
      bvc = offer(*node, w, b, variant);
    }
    EXPECT_TRUE(bvc.verificationFailed && bvc.branchInvalid);
    node->endDownload(variant);
  }
  EXPECT_EQ(2u, log.failedSwitches());
  EXPECT_EQ(core::kInvalidBlocksKept, node->invalidBlocksKept());
  for (const std::vector<Block>& branch : branches) {
    const block_verification_context bvc = offer(*node, w, branch.front(), 0);
    EXPECT_TRUE(bvc.verificationFailed && bvc.branchInvalid);
  }
  const block_verification_context tip = offer(*node, w, branches[0].back(), 0);
  EXPECT_TRUE(tip.markedAsOrphaned);
  EXPECT_FALSE(tip.verificationFailed);
  const block_verification_context sibling = offer(*node, w, w.c.next(w.fork), 3);
  EXPECT_FALSE(sibling.verificationFailed || sibling.notKept);
  EXPECT_EQ(2u, log.failedSwitches());
}

// The replay core keeps its scenarios' semantics: only a failing arriving block is flagged,
// nothing is remembered, and the same branch offered again is switched to (and fails) again.
TEST(CoreSwitchVerdict, ReplayCoreFlagsOnlyTheArrivingBlockAndRemembersNothing) {
  Branches w(30, 10);
  const std::vector<Block> invalid = w.branch(1);
  SwitchLog log;
  CountingStorage* storage = new CountingStorage();
  std::unique_ptr<core> node = nodeOn(w, std::unique_ptr<IBlockchainStorage>(storage), log, CoreSettings());
  const size_t writesBefore = storage->writes;
  for (size_t round = 1; round <= 2; ++round) {
    block_verification_context bvc;
    for (const Block& b : invalid) {
      bvc = offer(*node, w, b, 0);
    }
    EXPECT_FALSE(bvc.verificationFailed);
    EXPECT_FALSE(bvc.branchInvalid);
    EXPECT_EQ(round, log.failedSwitches());
  }
  EXPECT_EQ(0u, node->invalidBlocksKept());
  EXPECT_EQ(writesBefore, storage->writes);
  // The failing block arriving last is flagged.
  const std::vector<Block> badTop = w.branch(invalid.size());
  block_verification_context bvc;
  for (const Block& b : badTop) {
    bvc = offer(*node, w, b, 0);
  }
  EXPECT_TRUE(bvc.verificationFailed);
  EXPECT_FALSE(bvc.branchInvalid);
  EXPECT_EQ(3u, log.failedSwitches());
}

// What the stored chain holds after the process died: the stored blocks, each naming the
// one below it.
std::vector<Crypto::Hash> storedIds(const std::string& directory) {
  FileBlockchainStorage storage;
  storage.open(directory, "");
  std::vector<Crypto::Hash> ids;
  for (size_t i = 0; i < storage.size(); ++i) {
    ids.push_back(storage.at(i).id);
  }
  return ids;
}

std::vector<Crypto::Hash> idsOf(const std::vector<Block>& blocks) {
  std::vector<Crypto::Hash> ids;
  for (const Block& b : blocks) {
    ids.push_back(get_block_hash(b));
  }
  return ids;
}

struct Folder {
  Folder() {
    char pattern[] = "/tmp/quorvel-switch-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

// How a child process ended: its exit code, or -signal when killed.
int waitFor(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

// A node (its chain in files) fed the main chain, then `branch` as a download, in a child
// process that kills itself with SIGKILL as the `killAt`-th write after the main chain
// begins (0: never). The child exits 10 when the last block switched the chain, else 11.
int runChild(Branches& w, const std::string& directory, const std::vector<Block>& branch, size_t killAt,
             const CoreSettings& settings) {
  const pid_t child = ::fork();
  if (child == 0) {
    NullLogger log;
    KillingStorage* storage = new KillingStorage();
    storage->open(directory, "");
    std::unique_ptr<core> node = nodeOn(w, std::unique_ptr<IBlockchainStorage>(storage), log, settings);
    storage->killAt = killAt == 0 ? 0 : storage->writes + killAt;
    block_verification_context bvc;
    for (const Block& b : branch) {
      bvc = offer(*node, w, b, 1);
    }
    ::_exit(bvc.switchedToAltChain ? 10 : 11);
  }
  return waitFor(child);
}

// The process dies at each moment a failed switch used to write (the pops down to the fork,
// the pushes of the branch, the pushes back): nothing is written, so nothing is lost.
TEST(CoreSwitchCrash, FailedSwitchWritesNothingAStoredBlockCouldBeLostBy) {
  Branches w(60, 40);
  const std::vector<Block> invalid = w.branch(3);
  for (size_t killAt : {size_t(1), size_t(20), size_t(40), size_t(41), size_t(43), size_t(60)}) {
    SCOPED_TRACE("killed at write " + std::to_string(killAt));
    Folder folder;
    EXPECT_EQ(11, runChild(w, folder.path, invalid, killAt, nodeAlternatives()));
    const std::vector<Crypto::Hash> stored = storedIds(folder.path);
    EXPECT_EQ(w.c.m_blocks.size(), stored.size());
    EXPECT_TRUE(idsOf(w.c.m_blocks) == stored);
  }
}

// A successful switch writes when the whole branch has validated: a crash while it writes
// leaves the blocks below the fork and a prefix of the old or the new branch (what the block
// file can hold of a change of branch); once written, the new chain is all there.
TEST(CoreSwitchCrash, SwitchKilledWhileWritingKeepsTheChainBelowTheForkAndAPrefixOfABranch) {
  Branches w(30, 10);
  const std::vector<Block> honest = w.branch(0, 5);
  std::vector<Block> newChain(w.c.m_blocks.begin(), w.c.m_blocks.begin() + 21);
  newChain.insert(newChain.end(), honest.begin(), honest.end());
  const std::vector<Crypto::Hash> oldIds = idsOf(w.c.m_blocks);
  const std::vector<Crypto::Hash> newIds = idsOf(newChain);
  for (size_t killAt : {size_t(1), size_t(10), size_t(11), size_t(15), size_t(21), size_t(0)}) {
    SCOPED_TRACE("killed at write " + std::to_string(killAt));
    Folder folder;
    const int ended = runChild(w, folder.path, honest, killAt, nodeAlternatives());
    const std::vector<Crypto::Hash> stored = storedIds(folder.path);
    if (killAt == 0) {
      EXPECT_EQ(10, ended);
      EXPECT_TRUE(newIds == stored);
      continue;
    }
    EXPECT_EQ(-SIGKILL, ended);
    ASSERT_GE(stored.size(), 21u);
    const std::vector<Crypto::Hash>& branch =
        stored.size() > 21 && stored[21] == newIds[21] ? newIds : oldIds;
    ASSERT_LE(stored.size(), branch.size());
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), branch.begin()));
  }
}

// The storage failing as a successful switch writes its branch (a full disk): the core takes
// no more blocks and serves exactly the chain the storage holds, whichever write failed.
TEST(CoreSwitchCrash, StorageFailingAsASwitchWritesLeavesTheChainAsStored) {
  struct FailingStorage : MemoryBlockchainStorage {
    void push(BlockEntry&& entry) override {
      step();
      MemoryBlockchainStorage::push(std::move(entry));
    }
    void pop() override {
      step();
      MemoryBlockchainStorage::pop();
    }
    void step() {
      if (++writes == failAt) {
        throw StorageError("disk full");
      }
    }
    size_t writes = 0;
    size_t failAt = 0;
  };
  Branches w(30, 10);
  const std::vector<Block> honest = w.branch(0, 5);
  for (size_t failAt : {size_t(1), size_t(10), size_t(11), size_t(21)}) {
    SCOPED_TRACE("failing at write " + std::to_string(failAt));
    SwitchLog log;
    FailingStorage* storage = new FailingStorage();
    std::unique_ptr<core> node = nodeOn(w, std::unique_ptr<IBlockchainStorage>(storage), log, nodeAlternatives());
    storage->failAt = storage->writes + failAt;
    block_verification_context bvc;
    for (const Block& b : honest) {
      bvc = offer(*node, w, b, 1);
    }
    EXPECT_FALSE(bvc.verificationFailed || bvc.addedToMainChain);
    EXPECT_TRUE(node->storageFailed());
    ASSERT_EQ(storage->size(), node->get_current_blockchain_height());
    EXPECT_TRUE(storage->at(storage->size() - 1).id == node->get_tail_id());
    EXPECT_TRUE(node->getBlockIdByHeight(20) == get_block_hash(w.fork));
    EXPECT_FALSE(node->have_block(get_block_hash(honest.back())));
  }
}

// A true kill -9 from outside at any moment of switches that keep failing (the replay core
// tries the same invalid branch each time it is offered, 150 blocks below the top): every
// stored block is there after each of the kills.
TEST(CoreSwitchCrash, KilledFromOutsideDuringFailedSwitchesLosesNoStoredBlock) {
  Branches w(200, 150);
  const std::vector<Block> invalid = w.branch(1);
  const std::vector<Crypto::Hash> mainIds = idsOf(w.c.m_blocks);
  for (int run = 0; run < 8; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Folder folder;
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipeFds[0]);
      NullLogger log;
      FileBlockchainStorage* storage = new FileBlockchainStorage();
      storage->open(folder.path, "");
      std::unique_ptr<core> node =
          nodeOn(w, std::unique_ptr<IBlockchainStorage>(storage), log, CoreSettings());
      // Bounded: the parent kills it long before.
      for (int round = 0; round < 1000; ++round) {
        for (size_t i = 0; i < invalid.size(); ++i) {
          if (i + 1 == invalid.size()) {
            const char mark = 'r';
            if (::write(pipeFds[1], &mark, 1) != 1) ::_exit(12);
          }
          offer(*node, w, invalid[i], 0);
        }
      }
      ::_exit(13);
    }
    ::close(pipeFds[1]);
    // Killed as the heavier block of round 1 + run % 4 goes in: in its switch.
    char c = 0;
    for (int round = 0; round <= run % 4; ++round) {
      ASSERT_EQ(1, ::read(pipeFds[0], &c, 1));
    }
    ::kill(child, SIGKILL);
    ::close(pipeFds[0]);
    EXPECT_EQ(-SIGKILL, waitFor(child));
    const std::vector<Crypto::Hash> stored = storedIds(folder.path);
    EXPECT_EQ(mainIds.size(), stored.size());
    EXPECT_TRUE(mainIds == stored);
  }
}

}  // namespace
}  // namespace CoreTests
