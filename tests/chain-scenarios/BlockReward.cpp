/*
 * Builds a scripted chain and checks that the core accepts and rejects the right blocks and that
 * chosen base transactions pay the expected amounts. One method writes the script as a list of
 * blocks and named callbacks; when the list is replayed, the callbacks note the index of the
 * neighbouring block in member variables. The verification hook uses the noted index to expect a
 * rejection, and a final callback adds up the outputs of the noted blocks. Callbacks find their
 * block by position alone, so nothing may be inserted between a block and its mark.
 */
#include "chain-scenarios/BlockReward.h"

#include <list>
#include <string>

#include "Chain/ObjectHash.h"
#include "Common/Math.h"
#include "chain-scenarios/ChainHelpers.h"
#include "chain-scenarios/FailureLines.h"
#include "core/Core.h"
#include "scenario-driver/BlockFactory.h"
#include "scenario-driver/MinerTransactions.h"

using namespace Quorvel;

namespace {

// `count` blocks as large as the factory makes them over the reward window, each on the
// one before, appended. `top` is the last block appended (`from` when none).
bool rewind_blocks(std::vector<chain_event>& events, test_generator& generator, Block& top, const Block& from,
                   const AccountBase& miner, size_t count) {
  // Set before the loop so that a count of 0 still leaves a usable top.
  top = from;
  for (size_t i = 0; i < count; ++i) {
    Block block;
    if (!generator.constructMaxSizeBlock(block, top, miner, 0, std::list<Transaction>())) {
      return false;
    }
    events.push_back(block);
    top = block;
  }
  return true;
}

}  // namespace

// Sums all outputs, because a reward may be split over several of them.
uint64_t get_tx_out_amount(const Transaction& tx) {
  uint64_t amount = 0;
  for (const TransactionOutput& output : tx.outputs) {
    amount += output.amount;
  }
  return amount;
}

gen_block_reward::gen_block_reward() : m_rejected_block_index(0) {
  CurrencyBuilder builder(m_logger);
  builder.upperLimitParameter(9223372036854775807ULL);
  // CurrencyBuilder::currency() throws "Failed to initialize currency object" itself.
  m_currency = builder.currency();

  // The names registered here must match the text in the callback events that generate appends,
  // since an event refers to its method only by that text.
  REGISTER_CALLBACK_METHOD(gen_block_reward, mark_invalid_block);
  REGISTER_CALLBACK_METHOD(gen_block_reward, mark_checked_block);
  REGISTER_CALLBACK_METHOD(gen_block_reward, check_block_rewards);
}

// Only writes the script. The method is const and cannot touch the index members, which are filled
// in later, while the events are replayed.
bool gen_block_reward::generate(std::vector<chain_event>& events) const {
  const size_t rewardWindow = m_currency.blockRewardWindow();
  const size_t unlockWindow = m_currency.minedMoneyUnlockWindow();
  const uint64_t fee = m_currency.minimumFee();

  test_generator generator(m_currency);
  AccountBase miner;
  miner.generate();

  auto appendBlock = [&](const Block& prev, const std::list<Transaction>& txs) {
    Block block;
    generator.constructBlock(block, prev, miner, txs);
    events.push_back(block);
    return block;
  };
  // Goes directly after the block it refers to, because the callback looks one event back.
  auto markChecked = [&events]() { events.push_back(callback_entry{"mark_checked_block"}); };
  // Goes directly before the block it refers to, because the callback looks one event ahead and
  // the block must be marked before it is verified.
  auto markInvalid = [&events]() { events.push_back(callback_entry{"mark_invalid_block"}); };

  Block blk_0;
  generator.constructBlock(blk_0, miner, 1338224400);
  events.push_back(blk_0);
  markChecked();

  AccountBase bob;
  bob.generate();
  events.push_back(bob);

  Block blk_s0;
  // Fills the whole reward window with full-size blocks, so that the median depends on how many of
  // them are counted.
  if (!rewind_blocks(events, generator, blk_s0, blk_0, miner, rewardWindow)) {
    return false;
  }

  // The median of one block more, then one block fewer, than the core's reward window.
  markInvalid();
  Block blk_1;
  // This block and the next are made as large as a wrong window allows, and the core must refuse
  // both. Nothing is built on either; the chain goes on from the same parent with blk_3, which
  // uses the proper window.
  if (!generator.constructMaxSizeBlock(blk_1, blk_s0, miner, rewardWindow + 1, std::list<Transaction>())) {
    return false;
  }
  events.push_back(blk_1);

  markInvalid();
  Block blk_2;
  if (!generator.constructMaxSizeBlock(blk_2, blk_s0, miner, rewardWindow - 1, std::list<Transaction>())) {
    return false;
  }
  events.push_back(blk_2);

  Block blk_3;
  if (!generator.constructMaxSizeBlock(blk_3, blk_s0, miner, 0, std::list<Transaction>())) {
    return false;
  }
  events.push_back(blk_3);

  // Four blocks without transactions follow, each small enough to earn the plain base reward, and
  // each is marked for the final check.
  const Block blk_4 = appendBlock(blk_3, std::list<Transaction>());
  markChecked();
  const Block blk_5 = appendBlock(blk_4, std::list<Transaction>());
  markChecked();
  const Block blk_6 = appendBlock(blk_5, std::list<Transaction>());
  markChecked();
  const Block blk_7 = appendBlock(blk_6, std::list<Transaction>());
  markChecked();

  Block blk_s1;
  // Adds enough blocks for the rewards up to blk_7 to unlock before the transactions below spend
  // them.
  if (!rewind_blocks(events, generator, blk_s1, blk_7, miner, unlockWindow)) {
    return false;
  }

  // The fee multiples 3, 5, 7, 11 and 13 differ so that each block's fee total is its own: 3 for
  // blk_8, 5 + 7 = 12 for blk_9 and 11 + 13 = 24 for blk_10. A fee credited to the wrong block
  // would change a sum.
  const Transaction tx_1 = construct_tx_with_fee(m_logger, events, blk_7, miner, bob, 1000000, 3 * fee);
  const Block blk_8 = appendBlock(blk_s1, std::list<Transaction>{tx_1});
  markChecked();

  const Transaction tx_2 = construct_tx_with_fee(m_logger, events, blk_7, miner, bob, 1000000, 5 * fee);
  const Transaction tx_3 = construct_tx_with_fee(m_logger, events, blk_7, miner, bob, 1000000, 7 * fee);
  const Block blk_9 = appendBlock(blk_8, std::list<Transaction>{tx_2, tx_3});
  markChecked();

  const Transaction tx_4 = construct_tx_with_fee(m_logger, events, blk_7, miner, bob, 1000000, 11 * fee);
  const Transaction tx_5 = construct_tx_with_fee(m_logger, events, blk_7, miner, bob, 1000000, 13 * fee);

  // B10: exactly twice the median size, so the base transaction pays the fees alone.
  const size_t txsSize = getObjectBinarySize(tx_4) + getObjectBinarySize(tx_5);
  const uint32_t heightOfB7 = get_block_height(blk_7);
  const uint64_t txsFee =
      m_currency.getTransactionFee(tx_4, heightOfB7) + m_currency.getTransactionFee(tx_5, heightOfB7);

  std::vector<size_t> sizes;
  // Ends at blk_9, the parent, so the median is the one that applies to blk_10.
  generator.getLastNBlockSizes(sizes, get_block_hash(blk_9), rewardWindow);
  const size_t median = Common::medianValue(sizes);
  const size_t targetBlockSize = 2 * median;

  Transaction minerTx;
  // The base transaction is padded to what the two transfers leave free, so that the three
  // together come to exactly targetBlockSize. The full target is passed as well, because the
  // reward depends on the size of the whole block.
  if (!constructMinerTxBySize(m_currency, minerTx, get_block_height(blk_9) + 1,
                              generator.getAlreadyGeneratedCoins(blk_9), miner.getAccountKeys().address,
                              sizes, targetBlockSize - txsSize, targetBlockSize, txsFee)) {
    return false;
  }

  const std::vector<Crypto::Hash> txHashes{getObjectHash(tx_4), getObjectHash(tx_5)};
  Block blk_10;
  // The mask takes over the prepared base transaction and the hash list; the zeros and the empty
  // hash only fill the places of fields that are not masked. Size and fees of the transfers are
  // passed along because hashes alone do not reveal them.
  generator.constructBlockManually(blk_10, blk_9, miner,
                                   test_generator::bf_miner_tx | test_generator::bf_tx_hashes, 0, 0, 0,
                                   Crypto::Hash(), 0, minerTx, txHashes, txsSize, txsFee);
  events.push_back(blk_10);
  markChecked();

  // Comes last, so all eight marks are in place when the check reads them.
  events.push_back(callback_entry{"check_block_rewards"});
  return true;
}

bool gen_block_reward::mark_invalid_block(core&, size_t eventIndex, const std::vector<chain_event>&) {
  // The callback stands just before its block: a mark at event 20 announces a rejection at event
  // 21.
  m_rejected_block_index = eventIndex + 1;
  return true;
}

bool gen_block_reward::mark_checked_block(core&, size_t eventIndex, const std::vector<chain_event>&) {
  // The callback stands just after its block, so the marks pile up in script order, and the final
  // check relies on that order.
  m_reward_block_indexes.push_back(eventIndex - 1);
  return true;
}

bool gen_block_reward::check_block_rewards(core&, size_t, const std::vector<chain_event>& events) {
  const std::string context = "gen_block_reward_without_txs::check_block_rewards";
  static const uint64_t blk_rewards[] = {10000, 10000, 10000, 10000, 10000, 10000, 10000};

  // The first five marks are blk_0 and blk_4 to blk_7, which hold no transfers and so pay no fees.
  for (size_t i = 0; i < 5; ++i) {
    const Block& blk_i = boost::get<Block>(events[m_reward_block_indexes[i]]);
    CHECK_EQ_IN(context, blk_rewards[i], get_tx_out_amount(blk_i.baseTransaction));
  }

  // Mark 5 is blk_8, whose single transfer adds 3 minimum fees to the base reward.
  const Block& blk_n1 = boost::get<Block>(events[m_reward_block_indexes[5]]);
  CHECK_EQ_IN(context, blk_rewards[5] + 3 * m_currency.minimumFee(),
              get_tx_out_amount(blk_n1.baseTransaction));

  const Block& blk_n2 = boost::get<Block>(events[m_reward_block_indexes[6]]);
  CHECK_EQ_IN(context, blk_rewards[6] + (5 + 7) * m_currency.minimumFee(),
              get_tx_out_amount(blk_n2.baseTransaction));

  // Mark 7 is blk_10. At twice the median its base reward has shrunk to nothing, so only the fees
  // are expected, and the table needs no eighth entry.
  const Block& blk_n3 = boost::get<Block>(events[m_reward_block_indexes[7]]);
  CHECK_EQ_IN(context, (11 + 13) * m_currency.minimumFee(), get_tx_out_amount(blk_n3.baseTransaction));

  return true;
}

bool gen_block_reward::check_block_verification_context(const block_verification_context& bvc,
                                                        size_t eventIndex, const Block&) {
  // A marked block passes only if the core refused it; any other block passes only if the core did
  // not. The mark is cleared once used, so it covers one block and the next rejection needs a mark
  // of its own.
  if (eventIndex == m_rejected_block_index) {
    m_rejected_block_index = 0;
    return bvc.verificationFailed;
  }
  return !bvc.verificationFailed;
}
