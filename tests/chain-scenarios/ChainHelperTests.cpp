// The chain helpers over event vectors made by the block factory: chain search across
// branches, balances and spends, rings, change, and the failures on malformed vectors.
#include <gtest/gtest.h>

#include <list>
#include <stdexcept>
#include <vector>

#include "chain-scenarios/ChainHelpers.h"
#include "chain/TransactionExtra.h"
#include "chain/TransactionUtils.h"
#include "logging/LoggerGroup.h"
#include "scenario-driver/BlockFactory.h"

using namespace Quorvel;

namespace {

// The helpers under test read just the `events` vector, so whatever a test wants them to see must
// be pushed there; the factory builds blocks without recording them. Field order matters:
// `currency` is built from `logger` and `factory` from `currency`, and members are constructed in
// the order they are declared.
class ChainHelpersTest : public testing::Test {
protected:
  ChainHelpersTest() : currency(CurrencyBuilder(logger).currency()), factory(currency) {
    miner.generate();
    alice.generate();
    factory.constructBlock(first, miner, 1338224400);
    events.push_back(first);
    // With the first block this makes window + 1 blocks, each with a base transaction paying
    // `miner`, and `top` is the last of them. Alice starts with nothing.
    top = append(first, currency.minedMoneyUnlockWindow());
  }

  // `count` empty blocks on `from`, appended; returns the last.
  Block append(const Block& from, size_t count, const std::list<Transaction>& txs = {}) {
    Block last = from;
    // The transactions go into the first new block only, so a longer run does not list them twice.
    // They are not pushed as events here: the caller must have done that, or the helpers meet a
    // listed hash they cannot look up. A count of 0 gives back `from`.
    for (size_t i = 0; i < count; ++i) {
      Block next;
      factory.constructBlock(next, last, miner, i == 0 ? txs : std::list<Transaction>());
      events.push_back(next);
      last = next;
    }
    return last;
  }

  // Follows the branch that ends in `head`, so the same account can have different balances at
  // different heads. If the head is not found the expectation fails, the chain stays empty and the
  // result is 0.
  uint64_t balance(const AccountBase& account, const Block& head) {
    std::vector<Block> chain;
    tx_by_hash mtx;
    EXPECT_TRUE(find_block_chain(events, chain, mtx, get_block_hash(head)));
    return get_balance(account, chain, mtx);
  }

  Logging::LoggerGroup logger;
  Currency currency;
  test_generator factory;
  AccountBase miner;
  AccountBase alice;
  Block first;
  Block top;
  std::vector<chain_event> events;
};

output_index record(uint32_t globalIndex, bool spent) {
  output_index out;
  KeyOutput key;
  // The first key byte is the index plus one, which lets a test tell from a ring entry alone which
  // record it was copied from: index 2 gives 3.
  key.key.data[0] = static_cast<uint8_t>(globalIndex + 1);
  out.target = key;
  out.global_index = globalIndex;
  out.spent = spent;
  return out;
}

}  // namespace

TEST_F(ChainHelpersTest, ChainFollowsTheBranchOfTheHead) {
  // Now `first` has two children among the events, and the walk back from a head must take the
  // right one: two blocks on `first` give a chain of 3.
  const Block side = append(first, 2);
  std::vector<Block> chain;
  tx_by_hash mtx;
  ASSERT_TRUE(find_block_chain(events, chain, mtx, get_block_hash(side)));
  ASSERT_EQ(3u, chain.size());
  EXPECT_TRUE(chain[0] == first);
  EXPECT_TRUE(chain[2] == side);

  // The search appends to the chain, so it has to be emptied between calls; the transaction map
  // can be reused.
  chain.clear();
  ASSERT_TRUE(find_block_chain(events, chain, mtx, get_block_hash(top)));
  EXPECT_EQ(currency.minedMoneyUnlockWindow() + 1, chain.size());
  EXPECT_TRUE(chain.back() == top);

  // A head that is not an event, and a head whose parent is not one.
  chain.clear();
  Block stranger;
  EXPECT_FALSE(find_block_chain(events, chain, mtx, get_block_hash(stranger)));
  EXPECT_TRUE(chain.empty());
  // Without the first block the walk from `top` reaches a parent hash that no event has. The chain
  // must stay empty although nearly all of its blocks were found.
  std::vector<chain_event> cut(events.begin() + 1, events.end());
  EXPECT_FALSE(find_block_chain(cut, chain, mtx, get_block_hash(top)));
  EXPECT_TRUE(chain.empty());
}

TEST_F(ChainHelpersTest, OnlyConfirmedTransactionsMoveTheBalance) {
  const uint64_t window = currency.minedMoneyUnlockWindow();
  const uint64_t fee = currency.minimumFee();
  // Empty blocks pay the base reward and no fees, so window + 1 of them give this sum.
  const uint64_t mined = (window + 1) * currency.baseReward();
  EXPECT_EQ(mined, balance(miner, top));

  // This call also appends the transfer to `events`; that is how the second transfer below learns
  // that the input is taken.
  const Transaction pay = construct_tx_with_fee(logger, events, top, miner, alice, 1000000, fee);
  ASSERT_EQ(1u, pay.inputs.size());
  // In the pool only: balances over the chain do not see it ...
  EXPECT_EQ(mined, balance(miner, top));
  EXPECT_EQ(0u, balance(alice, top));
  // ... but the next transfer does not pick its input again.
  const Transaction again = construct_tx_with_fee(logger, events, top, miner, alice, 1000000, fee);
  ASSERT_EQ(1u, again.inputs.size());
  // An output has one key image for its owner, so different images prove that different outputs
  // were spent.
  EXPECT_FALSE(boost::get<KeyInput>(pay.inputs[0]).spentKeyImage ==
               boost::get<KeyInput>(again.inputs[0]).spentKeyImage);

  const Block carrier = append(top, 1, {pay});
  EXPECT_EQ(1000000u, balance(alice, carrier));
  // The fee comes back to the miner in the carrier's base transaction.
  EXPECT_EQ(mined + currency.baseReward() - 1000000, balance(miner, carrier));
}

// Every block here is empty and splits the same reward, so the first block's outputs have index 0
// in the list of their amount. With two decoys the ring is therefore 0, 1, 2 with the real output
// at position 0.
TEST_F(ChainHelpersTest, SourcesTakeTheLargestAmountFirstWithDecoys) {
  std::vector<TransactionSourceEntry> sources;
  ASSERT_TRUE(fill_tx_sources(sources, events, top, miner, 1000, 2));
  ASSERT_EQ(1u, sources.size());
  const auto& outputs = first.baseTransaction.outputs;
  EXPECT_EQ(outputs.back().amount, sources[0].amount);
  ASSERT_EQ(3u, sources[0].ringMembers.size());
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(i, sources[0].ringMembers[i].first);
  }
  EXPECT_EQ(0u, sources[0].realMemberIndex);
  EXPECT_EQ(outputs.size() - 1, sources[0].sourceOutputIndex);
  EXPECT_TRUE(getTransactionPublicKeyFromExtra(first.baseTransaction.extra) ==
              sources[0].sourceTransactionKey);

  // More decoys than outputs of any amount: nothing can be chosen.
  sources.clear();
  // The real output is not a decoy for itself, so a list of window + 1 outputs can serve at most
  // window decoys.
  EXPECT_FALSE(fill_tx_sources(sources, events, top, miner, 1000, currency.minedMoneyUnlockWindow() + 1));
  EXPECT_TRUE(sources.empty());
}

TEST_F(ChainHelpersTest, ChangeGoesBackOnlyAboveAmountPlusFee) {
  const uint64_t fee = currency.minimumFee();
  const uint64_t largest = first.baseTransaction.outputs.back().amount;
  std::vector<TransactionSourceEntry> sources;
  std::vector<TransactionDestinationEntry> destinations;

  // Amount plus fee is exactly the largest output, so one source covers it and nothing is left for
  // a change entry.
  fill_tx_sources_and_destinations(events, top, miner, alice, largest - fee, fee, 0, sources, destinations);
  ASSERT_EQ(1u, destinations.size());
  EXPECT_EQ(largest - fee, destinations[0].amount);
  EXPECT_TRUE(destinations[0].recipient == alice.getAccountKeys().address);

  // The same vectors are passed again without clearing, because the helper empties them first. The
  // one source exceeds the need by largest - 1000 - fee, which returns to the miner.
  fill_tx_sources_and_destinations(events, top, miner, alice, 1000, fee, 0, sources, destinations);
  ASSERT_EQ(2u, destinations.size());
  EXPECT_EQ(largest - 1000 - fee, destinations[1].amount);
  EXPECT_TRUE(destinations[1].recipient == miner.getAccountKeys().address);

  try {
    fill_tx_sources_and_destinations(events, top, alice, miner, 1, fee, 0, sources, destinations);
    FAIL() << "an account without outputs paid";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("couldn't fill transaction sources", e.what());
  }
}

TEST(ChainHelpers, RingsHoldTheRealOutputAndTheFirstUnspentOthers) {
  // `spent` holds one flag per record, `real` is the record to be spent, and `ring` and `position`
  // are the expected members and the place of the real one. Both are compared only where `ok` is
  // true, since a refused call may leave a partial ring.
  struct Case {
    std::vector<bool> spent;
    size_t real;
    size_t decoys;
    bool ok;
    std::vector<uint32_t> ring;
    size_t position;
  } cases[] = {
      {{false, false, false}, 0, 3, false, {}, 0},              // decoys = outputs
      {{}, 0, 0, false, {}, 0},                                 // no outputs
      {{false, false, false}, 2, 0, true, {2}, 0},              // no decoys: the real output alone
      {{false, false, false}, 1, 2, true, {0, 1, 2}, 1},        // real in the middle
      {{true, false, false, false}, 3, 2, true, {1, 2, 3}, 2},  // spent decoy skipped
      {{false, true, false}, 1, 1, false, {}, 0},               // spent real output
      {{true, true, false, false}, 2, 2, false, {2, 3}, 0},     // too few unspent decoys
  };
  for (const Case& c : cases) {
    std::vector<output_index> records;
    for (size_t i = 0; i < c.spent.size(); ++i) {
      records.push_back(record(static_cast<uint32_t>(i), c.spent[i]));
    }
    // No case expects 99, so a call that succeeds without setting the position is noticed.
    size_t position = 99;
    std::vector<output_entry> ring;
    EXPECT_EQ(c.ok, fill_output_entries(records, c.real, c.decoys, position, ring));
    if (c.ok) {
      std::vector<uint32_t> indexes;
      for (const auto& entry : ring) {
        indexes.push_back(entry.first);
        // Checks that index and key come from the same record.
        EXPECT_EQ(entry.first + 1, entry.second.data[0]);
      }
      EXPECT_EQ(c.ring, indexes);
      EXPECT_EQ(c.position, position);
    }
  }
}

TEST_F(ChainHelpersTest, OutputListsNameEveryOwnedOutputAndRefuseGaps) {
  // Two outputs to alice in one transaction, of two amounts: derivation indexes 0 and 1.
  std::vector<TransactionSourceEntry> sources;
  // One output of the largest amount covers 5000, so there is a single source and `total` is all
  // the transaction spends. The three destinations below add up to it, which leaves no fee.
  ASSERT_TRUE(fill_tx_sources(sources, events, top, miner, 5000, 0));
  const uint64_t total = sources[0].amount;
  Transaction tx;
  ASSERT_TRUE(constructTransaction(miner.getAccountKeys(), sources,
                                   {{3000, alice.getAccountKeys().address},
                                    {2000, alice.getAccountKeys().address},
                                    {total - 5000, miner.getAccountKeys().address}},
                                   {}, 0, {}, tx, 0, logger));
  // Unlike construct_tx_with_fee, constructTransaction does not touch the events, so the push is
  // needed for the lookup map to hold the hash that `carrier` lists.
  events.push_back(tx);
  const Block carrier = append(top, 1, {tx});

  std::vector<Block> chain;
  tx_by_hash mtx;
  ASSERT_TRUE(find_block_chain(events, chain, mtx, get_block_hash(carrier)));
  amount_outputs outs;
  own_outputs mine;
  init_output_indices(outs, mine, chain, mtx, alice);
  ASSERT_EQ(1u, mine[3000].size());
  ASSERT_EQ(1u, mine[2000].size());
  // Entries of `mine` are positions in the `outs` list of the same amount. Within the block the
  // base transaction is number 0, so the listed one is number 1.
  EXPECT_EQ(0u, outs[3000][mine[3000][0]].out_position);
  EXPECT_EQ(1u, outs[2000][mine[2000][0]].out_position);
  EXPECT_EQ(1u, outs[3000][mine[3000][0]].tx_position);
  EXPECT_EQ(get_block_height(carrier), outs[3000][mine[3000][0]].block_height);

  // A listed transaction the lookup lacks.
  outs.clear();
  mine.clear();
  try {
    init_output_indices(outs, mine, chain, tx_by_hash(), alice);
    FAIL() << "an unknown listed hash was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("block contains an unknown tx hash", e.what());
  }

  // A key output in a block without a base input.
  std::vector<Block> broken{first};
  // The outputs stay in place, so the scan gets as far as asking for the block height and fails
  // there.
  broken[0].baseTransaction.inputs.clear();
  EXPECT_THROW(init_output_indices(outs, mine, broken, mtx, alice), boost::bad_get);
}
