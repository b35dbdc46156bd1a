#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <list>

#include "core/CoreTestChain.h"

namespace CoreTests {

// A core with the chain a test builds on it: the first block, then empty blocks.
class CoreContext {
public:
  explicit CoreContext(const std::function<void(CurrencyBuilder&)>& tweak = nullptr)
      : m_currency(makeCurrency(m_logger, tweak)), m_chain(m_currency), m_core(m_currency, m_logger) {}
  // A core with `settings` (memory storage).
  CoreContext(const std::function<void(CurrencyBuilder&)>& tweak, const CoreSettings& settings,
              Logging::ILogger* coreLogger = nullptr)
      : m_currency(makeCurrency(m_logger, tweak)),
        m_chain(m_currency),
        m_core(m_currency, coreLogger != nullptr ? *coreLogger : m_logger,
               std::unique_ptr<IBlockchainStorage>(new MemoryBlockchainStorage()), settings) {}

  // The first block, then `blocks` empty blocks of the version the chain requires.
  void start(size_t blocks) {
    m_blocks.push_back(m_chain.first());
    m_chain.setChain(m_blocks);
    EXPECT_TRUE(m_core.initWithFirstBlock(m_blocks.back()));
    for (size_t i = 0; i < blocks; ++i) {
      EXPECT_TRUE(addMain(next(m_blocks.back())).addedToMainChain);
    }
  }

  uint8_t majorFor(uint32_t height) const { return m_currency.upgradeHeight() < height ? 2 : 1; }

  Block next(const Block& parent, const std::vector<Transaction>& txs = {}, size_t targetSize = 0) {
    const uint32_t height = m_chain.info(parent).height + 1;
    return m_chain.next(parent, txs, majorFor(height), 0, targetSize);
  }

  block_verification_context add(const Block& b) {
    block_verification_context bvc;
    m_core.handle_incoming_block_blob(toBinaryArray(b), bvc, false, false);
    return bvc;
  }

  // Adds a block expected to extend the main chain and remembers it.
  block_verification_context addMain(const Block& b) {
    block_verification_context bvc = add(b);
    if (bvc.addedToMainChain) {
      m_blocks.push_back(b);
      m_chain.setChain(m_blocks);
    }
    return bvc;
  }

  tx_verification_context addTx(const Transaction& tx, bool keptByBlock = false) {
    tx_verification_context tvc;
    m_core.handle_incoming_tx(toBinaryArray(tx), tvc, keptByBlock);
    return tvc;
  }

  // Spends the base output of main block `h` with decoys from the other blocks.
  Transaction spendBlock(size_t h, size_t ringSize = 1, uint64_t fee = 0, uint8_t version = 1,
                         const std::function<void(Transaction&)>& mutate = nullptr) {
    AccountBase to;
    to.generate();
    return m_chain.spend({m_blocks[h]}, m_blocks, ringSize, fee == 0 ? m_currency.minimumFee() : fee, to,
                         version, mutate);
  }

  static Currency makeCurrency(Logging::ILogger& logger, const std::function<void(CurrencyBuilder&)>& tweak) {
    CurrencyBuilder builder(logger);
    if (tweak) {
      tweak(builder);
    }
    return builder.currency();
  }

  NullLogger m_logger;
  Currency m_currency;
  TestChain m_chain;
  core m_core;
  std::vector<Block> m_blocks;
};

class CoreFixture : public ::testing::Test, public CoreContext {};

// What a refused block or a failed switch must leave as it was.
struct CoreState {
  explicit CoreState(Quorvel::core& c)
      : tail(c.get_tail_id()),
        height(c.get_current_blockchain_height()),
        transactions(c.get_blockchain_total_transactions()),
        alternatives(c.get_alternative_blocks_count()),
        pool(c.getPoolTransactions()) {}

  bool operator==(const CoreState& other) const {
    return tail == other.tail && height == other.height && transactions == other.transactions &&
           alternatives == other.alternatives && pool == other.pool;
  }

  Crypto::Hash tail;
  uint32_t height;
  size_t transactions;
  size_t alternatives;
  std::vector<Quorvel::Transaction> pool;
};

// A node core's settings with fixed difficulty and no timestamp rule (blocks built by hand),
// and a room of `room` bytes for each of at most `downloads` downloads.
inline CoreSettings nodeAlternatives(size_t room = CoreSettings::node().downloadRoomBytes,
                                     uint32_t downloads = CoreSettings::node().downloadCount) {
  CoreSettings settings = CoreSettings::node();
  settings.fixedDifficulty = true;
  settings.checkTimestamps = false;
  settings.downloadRoomBytes = room;
  settings.downloadCount = downloads;
  return settings;
}

inline std::vector<BinaryArray> blobsOf(const std::vector<Transaction>& txs) {
  std::vector<BinaryArray> blobs;
  for (const Transaction& tx : txs) {
    blobs.push_back(toBinaryArray(tx));
  }
  return blobs;
}

// `b` with `txs`, as a block of download `id`.
inline block_verification_context download(CoreContext& c, const Block& b, uint64_t id,
                                           const std::vector<Transaction>& txs = {}) {
  block_verification_context bvc;
  c.m_core.handleDownloadedBlock(toBinaryArray(b), blobsOf(txs), bvc, id);
  return bvc;
}

}  // namespace CoreTests
