#pragma once

#include <gtest/gtest.h>

#include "core/CoreTestChain.h"

namespace CoreTests {

// A core over a chain the test builds: the first block, then `blocks` empty blocks.
class CoreFixture : public ::testing::Test {
protected:
  CoreFixture() : CoreFixture(CurrencyBuilder(m_logger).currency()) {}
  explicit CoreFixture(const Currency& currency)
      : m_currency(currency), m_chain(m_currency), m_core(m_currency, m_logger) {}

  void start(size_t blocks) {
    m_blocks.push_back(m_chain.first());
    ASSERT_TRUE(m_core.initWithFirstBlock(m_blocks.back()));
    for (size_t i = 0; i < blocks; ++i) {
      ASSERT_TRUE(addMain(m_chain.next(m_blocks.back())).addedToMainChain);
    }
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

  // Spends the base output of main block `h` with decoys from the other unlocked blocks.
  Transaction spendBlock(size_t h, size_t ringSize = 1, uint64_t fee = 0) {
    AccountBase to;
    to.generate();
    return m_chain.spend({m_blocks[h]}, m_blocks, ringSize, fee == 0 ? m_currency.minimumFee() : fee, to);
  }

  NullLogger m_logger;
  Currency m_currency;
  TestChain m_chain;
  core m_core;
  std::vector<Block> m_blocks;
};

}  // namespace CoreTests
