// What the node holds beside its main chain, against what it is charged and earns: a held
// block costs what its room counts, a branch's work earns its download more room, drops of
// held blocks let other calls in, and signature lists must match the inputs on and off the
// main chain.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <thread>

#include "core/CoreFixture.h"

namespace CoreTests {
namespace {

// A transaction of `inputs` multisignature inputs naming outputs nobody has, with `lists`
// empty signature lists: a few bytes an input on the wire, many more parsed.
Transaction multisignatureJunk(size_t inputs, size_t lists, uint32_t tag) {
  Transaction tx;
  tx.version = TRANSACTION_VERSION_1;
  for (size_t i = 0; i < inputs; ++i) {
    MultisignatureInput input;
    input.amount = 1 + tag;
    input.signatureCount = 0;
    input.outputIndex = static_cast<uint32_t>(i);
    tx.inputs.push_back(input);
  }
  tx.signatures.resize(lists);
  return tx;
}

size_t heapInUse() { return mallinfo2().uordblks; }

// Blocks each carrying a transaction of 2,500 multisignature inputs with empty signature
// lists (about 20 KB; tens of times that parsed), held by a download: the heap grows by no
// more than the room is charged.
TEST(CoreHeldStore, HeldBlocksCostNoMoreThanTheirRoomIsCharged) {
  CoreContext c(nullptr, nodeAlternatives());
  c.start(30);
  std::vector<std::pair<Block, Transaction>> blocks;
  for (uint32_t i = 0; i < 40; ++i) {
    Transaction tx = multisignatureJunk(2500, 2500, i);
    blocks.emplace_back(c.next(c.m_blocks[28], {tx}), tx);
  }
  std::vector<std::pair<BinaryArray, std::vector<BinaryArray>>> blobs;
  for (const auto& item : blocks) {
    blobs.push_back({toBinaryArray(item.first), {toBinaryArray(item.second)}});
  }
  malloc_trim(0);
  const size_t before = heapInUse();
  for (size_t i = 0; i < blobs.size(); ++i) {
    block_verification_context bvc;
    c.m_core.handleDownloadedBlock(blobs[i].first, blobs[i].second, bvc, 1);
    ASSERT_FALSE(bvc.verificationFailed || bvc.notKept || bvc.addedToMainChain) << "block " << i;
  }
  const size_t grown = heapInUse() - std::min(heapInUse(), before);
  if (grown == 0) {
    GTEST_SKIP() << "the allocator does not report its heap";
  }
  EXPECT_EQ(blocks.size(), c.m_core.get_alternative_blocks_count());
  EXPECT_LE(grown, c.m_core.downloadBytes(1));
  EXPECT_EQ("", c.m_core.checkStore());
}

// A signature list per input, for every transaction: a base transaction may carry none (as
// miners make it) or one empty list for its input, nothing else, on the main chain and off
// it; a transaction that came with an alternative is held to the same count.
TEST(CoreHeldStore, SignatureListsNotMatchingTheInputsAreRefusedOnAndOffTheMainChain) {
  struct Case {
    const char* name;
    size_t baseLists;
    bool baseSigned;
    size_t carriedInputs;  // 0: no transaction comes with the block
    size_t carriedLists;
    bool refused;
  };
  const Case cases[] = {
      {"base without lists", 0, false, 0, 0, false},
      {"base with an empty list for its input", 1, false, 0, 0, false},
      {"base with 1,000 empty lists", 1000, false, 0, 0, true},
      {"base with two empty lists", 2, false, 0, 0, true},
      {"base with a signature", 1, true, 0, 0, true},
      {"carried transaction with a list per input", 0, false, 300, 300, false},
      {"carried transaction without lists", 0, false, 300, 0, true},
      {"carried transaction with a list short", 0, false, 300, 299, true},
      {"carried transaction with a list too many", 0, false, 3, 4, true},
  };
  for (const Case& k : cases) {
    for (const char* where : {"main", "alternative", "download"}) {
      SCOPED_TRACE(std::string(k.name) + ", " + where);
      const bool main = std::string(where) == "main";
      if (main && k.carriedInputs != 0) {
        continue;  // the pool's and the main chain's semantic rules refuse it for its inputs first
      }
      CoreContext c(nullptr, nodeAlternatives());
      c.start(20);
      std::vector<Transaction> txs;
      if (k.carriedInputs != 0) {
        txs.push_back(multisignatureJunk(k.carriedInputs, k.carriedLists, 0));
      }
      const Block& parent = main ? c.m_blocks[20] : c.m_blocks[18];
      Block b = c.next(parent, txs);
      b.baseTransaction.signatures.assign(k.baseLists, {});
      if (k.baseSigned) {
        b.baseTransaction.signatures[0].push_back(Crypto::Signature{});
      }
      block_verification_context bvc;
      if (std::string(where) == "download") {
        bvc = download(c, b, 1, txs);
      } else {
        std::vector<BinaryArray> blobs;
        for (const Transaction& tx : txs) blobs.push_back(toBinaryArray(tx));
        c.m_core.handleIncomingBlockWithTransactions(toBinaryArray(b), blobs, bvc, false);
      }
      EXPECT_EQ(k.refused, bvc.verificationFailed);
      EXPECT_EQ(!k.refused && std::string(where) != "alternative", c.m_core.have_block(get_block_hash(b)));
      EXPECT_EQ(!k.refused && main, bvc.addedToMainChain);
    }
  }
}

// A node whose chain split: our side mined a few small blocks, the other side as many and one
// more, each at the branch's size limit; that branch, handed in as a download, is held whole
// however far past one room it runs before it is heavier, and takes over. Junk costing no
// more work than a stale block (siblings on the fork) stays within one room.
TEST(CoreHeldStore, HonestHeavierBranchAtItsSizeLimitTakesOverWhereverItForks) {
  struct Case {
    const char* name;
    size_t grantedZone;  // the currency's size limit is twice this
    size_t top;
    size_t depth;  // the fork, below the top
    size_t blockSize;
  };
  const Case cases[] = {
      {"11 blocks of 2 MB against 10 small", 1000000, 30, 10, 2000000},
      {"720 blocks of 39,800 bytes forking 719 below the top", 0, 800, 719, 39800},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const size_t grantedZone = k.grantedZone;
    CoreContext c(
        [grantedZone](CurrencyBuilder& builder) {
          if (grantedZone != 0) builder.blockGrantedFullRewardZone(grantedZone);
        },
        nodeAlternatives());
    c.start(k.top);
    const size_t room = nodeAlternatives().downloadRoomBytes;
    // The attacker's side: siblings at the limit on the fork, a branch of one block each.
    size_t junkKept = 0;
    for (uint32_t nonce = 0; nonce < 12; ++nonce) {
      Block sibling = c.next(c.m_blocks[k.top - k.depth], {}, k.blockSize);
      sibling.nonce = nonce;
      const block_verification_context bvc = download(c, sibling, 2);
      ASSERT_FALSE(bvc.verificationFailed);
      junkKept += bvc.notKept ? 0 : 1;
      ASSERT_LE(c.m_core.downloadBytes(2), room);
      ASSERT_EQ(room, c.m_core.downloadRoom(2));
    }
    EXPECT_EQ(std::min<size_t>(12, room / (k.blockSize + core::kHeldBlockOverhead)), junkKept);

    std::vector<Block> branch{c.m_blocks[k.top - k.depth]};
    for (size_t i = 0; i <= k.depth; ++i) {
      branch.push_back(c.next(branch.back(), {}, k.blockSize));
      const block_verification_context bvc = download(c, branch.back(), 1);
      ASSERT_FALSE(bvc.verificationFailed || bvc.markedAsOrphaned || bvc.notKept) << "branch block " << i;
      ASSERT_EQ(i == k.depth, bvc.switchedToAltChain) << "branch block " << i;
      if (i == k.depth - 1) {
        EXPECT_GT(c.m_core.downloadBytes(1), room);  // past one room before it is heavier
      }
    }
    EXPECT_EQ(get_block_hash(branch.back()), c.m_core.get_tail_id());
    EXPECT_EQ(0u, c.m_core.downloadBytes(1));
    EXPECT_EQ("", c.m_core.checkStore());
  }
}

// Many held blocks dropped at once (a download ends, the window moves past their root, a
// switch pops their parent): another call gets the lock while the drop is under way, sees
// them gone at once, and sees the download's room shrink in steps.
TEST(CoreHeldStore, DropsOfManyHeldBlocksLetOtherCallsInMeanwhile) {
  enum class Drop { DownloadEnds, WindowMoves, SwitchPops };
  struct Case {
    const char* name;
    Drop drop;
  };
  const Case cases[] = {{"a download ends", Drop::DownloadEnds},
                        {"the window moves past their root", Drop::WindowMoves},
                        {"a switch pops their parent", Drop::SwitchPops}};
  const size_t count = 30000;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CoreContext c(nullptr, nodeAlternatives(1024u * 1024 * 1024));
    const size_t top = 800;
    c.start(top);
    const uint32_t window = nodeAlternatives().alternativeWindow;
    const size_t parentHeight = k.drop == Drop::WindowMoves ? top - window : top - 1;
    Block sibling = c.next(c.m_blocks[parentHeight]);
    std::vector<Crypto::Hash> ids;
    for (uint32_t nonce = 0; nonce < count; ++nonce) {
      sibling.nonce = nonce;
      block_verification_context bvc;
      c.m_core.handleDownloadedBlock(toBinaryArray(sibling), {}, bvc, 1);
      ASSERT_FALSE(bvc.verificationFailed || bvc.notKept) << "sibling " << nonce;
      ids.push_back(get_block_hash(sibling));
    }
    const size_t full = c.m_core.downloadBytes(1);
    std::atomic<bool> started(false);
    std::atomic<bool> done(false);
    size_t partial = 0;
    size_t seenHeld = 0;
    std::thread observer([&] {
      while (!started.load()) std::this_thread::yield();
      while (!done.load()) {
        const size_t bytes = c.m_core.downloadBytes(1);
        if (bytes != 0 && bytes < full) {
          ++partial;
          seenHeld += c.m_core.have_block(ids[count / 2]) && k.drop != Drop::DownloadEnds ? 1 : 0;
        }
      }
    });
    started.store(true);
    switch (k.drop) {
      case Drop::DownloadEnds:
        c.m_core.endDownload(1);
        break;
      case Drop::WindowMoves:
        ASSERT_TRUE(c.addMain(c.next(c.m_blocks.back())).addedToMainChain);
        break;
      case Drop::SwitchPops: {
        std::vector<Block> branch{c.next(c.m_blocks[top - 2])};
        for (size_t i = 0; i < 2; ++i) branch.push_back(c.next(branch.back()));
        for (size_t i = 0; i < branch.size(); ++i) {
          ASSERT_EQ(i == 2, download(c, branch[i], 2).switchedToAltChain) << "branch block " << i;
        }
        break;
      }
    }
    done.store(true);
    observer.join();
    EXPECT_GT(partial, 0u) << "no call got in while the blocks were dropped";
    EXPECT_EQ(0u, seenHeld) << "a block being dropped was still found";
    EXPECT_EQ(0u, c.m_core.downloadBytes(1));
    EXPECT_EQ(0u, c.m_core.get_alternative_blocks_count());
    EXPECT_EQ("", c.m_core.checkStore());
  }
}

// The replay core keeps the blocks a switch pops, held by no download, under blocks a
// download holds: its store is sound, not "a download holds a block but not its held parent".
TEST(CoreHeldStore, ReplayCoreKeepsPoppedBlocksUnderADownloadsBlocks) {
  CoreContext c;
  c.start(20);
  // Download 2 holds a block on main block 19; a branch from 18, heavier at its third block,
  // pops 19 and 20.
  ASSERT_FALSE(download(c, c.next(c.m_blocks[19]), 2).notKept);
  std::vector<Block> branch{c.next(c.m_blocks[18])};
  for (size_t i = 0; i < 2; ++i) branch.push_back(c.next(branch.back()));
  for (size_t i = 0; i < branch.size(); ++i) {
    ASSERT_EQ(i == 2, download(c, branch[i], 1).switchedToAltChain) << "branch block " << i;
  }
  EXPECT_EQ(3u, c.m_core.get_alternative_blocks_count());
  EXPECT_EQ("", c.m_core.checkStore());
}

}  // namespace
}  // namespace CoreTests
