// Blocks of the factory as the node core judges them: ordinary, carrying transfers, of the
// largest size the rule allows, and of a chosen major version. These are the promises the
// scenario catalogue builds on.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <vector>

#include "chain-scenarios/ChainHelpers.h"
#include "chain-scenarios/TestGenerator.h"
#include "core/Core.h"
#include "logging/LoggerGroup.h"
#include "scenario-driver/BlockFactory.h"

using namespace Quorvel;

namespace {

class FactoryCoreTest : public testing::Test {
protected:
  // A core over `currency` started from the factory's first block.
  void start(const Currency& currency) {
    m_currency.reset(new Currency(currency));
    factory.reset(new test_generator(*m_currency));
    c.reset(new core(*m_currency, logger));
    miner.generate();
    factory->constructBlock(first, miner, 1338224400);
    ASSERT_TRUE(c->initWithFirstBlock(first));
  }

  block_verification_context push(const Block& block) {
    block_verification_context bvc{};
    c->handle_incoming_block_blob(toBinaryArray(block), bvc, false, false);
    return bvc;
  }

  Logging::LoggerGroup logger;
  std::unique_ptr<Currency> m_currency;
  std::unique_ptr<test_generator> factory;
  std::unique_ptr<core> c;
  AccountBase miner;
  Block first;
};

}  // namespace

TEST_F(FactoryCoreTest, OrdinaryBlocksAndTransfersAreAccepted) {
  start(CurrencyBuilder(logger).currency());
  std::vector<chain_event> events{first};
  Block top = first;
  // Two blocks past the unlock window: three unlocked outputs of each amount for rings of 3.
  for (size_t i = 0; i < m_currency->minedMoneyUnlockWindow() + 2; ++i) {
    Block next;
    ASSERT_TRUE(factory->constructBlock(next, top, miner, {}));
    ASSERT_FALSE(push(next).verificationFailed) << i;
    events.push_back(next);
    top = next;
  }
  AccountBase receiver;
  receiver.generate();
  std::list<Transaction> txs;
  for (uint64_t amount : {1000000u, 2000000u}) {
    Transaction tx;
    ASSERT_TRUE(
        construct_tx_to_key(logger, events, tx, top, miner, receiver, amount, m_currency->minimumFee(), 2));
    events.push_back(tx);
    tx_verification_context tvc{};
    c->handle_incoming_tx(toBinaryArray(tx), tvc, false);
    ASSERT_TRUE(tvc.addedToPool);
    txs.push_back(tx);
  }
  Block carrier;
  ASSERT_TRUE(factory->constructBlock(carrier, top, miner, txs));
  const block_verification_context bvc = push(carrier);
  EXPECT_TRUE(bvc.addedToMainChain);
  EXPECT_FALSE(bvc.verificationFailed);
  EXPECT_EQ(0u, c->get_pool_transactions_count());
  EXPECT_TRUE(get_block_hash(carrier) == c->get_tail_id());
}

TEST_F(FactoryCoreTest, LargestBlocksAreAcceptedOnlyOverTheCoresOwnWindow) {
  start(CurrencyBuilder(logger).upperLimitParameter(UINT64_C(9223372036854775807)).currency());
  const size_t window = m_currency->blockRewardWindow();
  Block top = first;
  for (size_t i = 0; i < window; ++i) {
    Block big;
    ASSERT_TRUE(factory->constructMaxSizeBlock(big, top, miner, 0));
    ASSERT_FALSE(push(big).verificationFailed) << i;
    top = big;
  }
  // Medians over one block more or less than the reward window differ from the core's.
  for (size_t count : {window + 1, window - 1}) {
    Block wrong;
    ASSERT_TRUE(factory->constructMaxSizeBlock(wrong, top, miner, count));
    EXPECT_TRUE(push(wrong).verificationFailed) << count;
  }
  Block right;
  ASSERT_TRUE(factory->constructMaxSizeBlock(right, top, miner, 0));
  EXPECT_TRUE(push(right).addedToMainChain);
}

TEST_F(FactoryCoreTest, GeneratedVersionTwoBlocksFollowAFixedUpgrade) {
  start(CurrencyBuilder(logger).upgradeHeight(0).currency());
  std::vector<chain_event> events;
  TestGenerator generator(*m_currency, events);
  c.reset(new core(*m_currency, logger));
  ASSERT_TRUE(c->initWithFirstBlock(generator.firstBlock));
  generator.blockFactory.defaultMajorVersion = 2;
  generator.generateBlocks(3, 2);
  generator.makeNextBlock();
  for (size_t i = 1; i < events.size(); ++i) {
    EXPECT_TRUE(push(boost::get<Block>(events[i])).addedToMainChain) << i;
  }
  EXPECT_EQ(5u, c->get_current_blockchain_height());
}
