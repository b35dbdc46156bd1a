/*
 * Generates two event lists whose 64-bit amounts balance only after wrapping, and judges the
 * core's verdict on each block and transaction in them. A generate() method appends blocks,
 * accounts, transactions and one callback entry. On replay that callback stores an event index,
 * and the two verification hooks compare later event indices with it. The place of the callback
 * entry in the list therefore decides what must be accepted: the first block alone in one
 * scenario, the first block and its unlock window in the other.
 */
#include "chain-scenarios/IntegerOverflow.h"

#include <cstdint>
#include <list>

#include "chain-scenarios/ChainHelpers.h"
#include "chain-scenarios/FailureLines.h"
#include "chain/TransactionExtra.h"
#include "chain/TransactionUtils.h"
#include "core/Core.h"
#include "scenario-driver/BlockFactory.h"
#include "scenario-driver/MinerTransactions.h"

using namespace Quorvel;

namespace {

const uint64_t MAX = UINT64_MAX;
const uint64_t FIRST_BLOCK_TIMESTAMP = 1338224400;

// Replaces the outputs by exactly two with the first output's target: `firstAmount`
// and the old total minus it, modulo 2^64, so they add up to the old total only
// modulo 2^64. Nothing else changes.
void split_miner_tx_outs(Transaction& minerTx, uint64_t firstAmount) {
  // The total and the target are both taken before clear() destroys the outputs they come from.
  const uint64_t total = get_outs_money_amount(minerTx);
  const TransactionOutputTarget target = minerTx.outputs.front().target;
  minerTx.outputs.clear();
  minerTx.outputs.push_back(TransactionOutput{firstAmount, target});
  // With a total of 50 and firstAmount equal to MAX, the second output is 51, and MAX + 51 wraps
  // back to 50.
  minerTx.outputs.push_back(TransactionOutput{total - firstAmount, target});
}

// A source spending output `outputIndex` of `tx` with no decoys; its global index is
// taken as 0 whatever the output's place in the chain.
void append_TransactionSourceEntry(std::vector<TransactionSourceEntry>& sources, const Transaction& tx,
                                   size_t outputIndex) {
  const TransactionOutput& output = tx.outputs[outputIndex];
  TransactionSourceEntry entry;
  // The ring is this one output, so the real member's index can only be 0. boost::get throws if
  // the target is not a KeyOutput.
  entry.ringMembers.push_back({0, boost::get<KeyOutput>(output.target).key});
  entry.realMemberIndex = 0;
  entry.sourceTransactionKey = getTransactionPublicKeyFromExtra(tx.extra);
  entry.sourceOutputIndex = outputIndex;
  entry.amount = output.amount;
  sources.push_back(entry);
}

// minedMoneyUnlockWindow() empty blocks, the first on `from`, each appended; the last of
// them (`from` when the window is 0).
Block appendUnlockWindow(const Currency& currency, test_generator& generator,
                         std::vector<chain_event>& events, const Block& from, const AccountBase& miner) {
  Block top = from;
  for (size_t i = 0; i < currency.minedMoneyUnlockWindow(); ++i) {
    Block next;
    generator.constructBlock(next, top, miner, std::list<Transaction>());
    events.push_back(next);
    top = next;
  }
  return top;
}

// A block on `previous` whose miner transaction pays MAX and the reward + 1.
bool appendSplitRewardBlock(const Currency& currency, test_generator& generator,
                            std::vector<chain_event>& events, const Block& previous, const AccountBase& miner,
                            Block& block) {
  Transaction minerTx;
  // The miner transaction is first built for the height after previous with an ordinary reward,
  // which gives the split below a total to preserve.
  if (!constructMinerTxManually(currency, get_block_height(previous) + 1,
                                generator.getAlreadyGeneratedCoins(previous), miner.getAccountKeys().address,
                                minerTx, 0, nullptr)) {
    ScenarioChecks::printFailureLine("failed to construct the miner transaction");
    return false;
  }
  split_miner_tx_outs(minerTx, MAX);
  if (!generator.constructBlockManually(block, previous, miner, test_generator::bf_miner_tx, 0, 0, 0,
                                        Crypto::Hash(), 0, minerTx)) {
    ScenarioChecks::printFailureLine("failed to construct a block with a split miner transaction");
    return false;
  }
  // Recorded only after both builds succeed, so a failure adds no event for this block.
  events.push_back(block);
  return true;
}

}  // namespace

gen_uint_overflow_base::gen_uint_overflow_base() : m_last_accepted_index(static_cast<size_t>(-1)) {
  // Both generators name this method as a string in a callback_entry, so a rename has to cover
  // those strings too.
  REGISTER_CALLBACK_METHOD(gen_uint_overflow_base, mark_last_valid_block);
}

bool gen_uint_overflow_base::check_tx_verification_context(const tx_verification_context& tvc, bool tx_added,
                                                           size_t event_idx, const Transaction& /*tx*/) {
  if (event_idx > m_last_accepted_index) {
    return !tx_added && tvc.verificationFailed;
  }
  return tx_added && !tvc.verificationFailed;
}

bool gen_uint_overflow_base::check_block_verification_context(const block_verification_context& bvc,
                                                              size_t event_idx, const Block& /*block*/) {
  if (event_idx > m_last_accepted_index) {
    // A block standing on a refused parent may come back as an orphan rather than as failed;
    // either counts as a refusal.
    return bvc.verificationFailed || bvc.markedAsOrphaned;
  }
  return !bvc.verificationFailed;
}

bool gen_uint_overflow_base::mark_last_valid_block(core& /*c*/, size_t ev_index,
                                                   const std::vector<chain_event>& /*events*/) {
  // In gen_uint_overflow_1 the callback entry is event 1, so the index becomes 0 and only the
  // first block must pass. In gen_uint_overflow_2, with a window of W blocks, the entry is event W
  // + 3 and the index W + 2, the last block of the window. The entry cannot be event 0: the
  // subtraction would wrap to all ones and nothing would count as after it.
  m_last_accepted_index = ev_index - 1;
  return true;
}

bool gen_uint_overflow_1::generate(std::vector<chain_event>& events) const {
  const uint64_t fee = m_currency.minimumFee();
  test_generator generator(m_currency);
  AccountBase miner;
  miner.generate();
  AccountBase bob;
  bob.generate();
  AccountBase alice;
  alice.generate();

  Block blk_0;
  generator.constructBlock(blk_0, miner, FIRST_BLOCK_TIMESTAMP);
  events.push_back(blk_0);
  // Marked straight after blk_0, so even the empty blocks further on must be refused: they descend
  // from blk_1.
  events.push_back(callback_entry{"mark_last_valid_block"});
  events.push_back(bob);
  events.push_back(alice);

  // Miner outputs that balance the reward only modulo 2^64.
  Block blk_1;
  if (!appendSplitRewardBlock(m_currency, generator, events, blk_0, miner, blk_1)) {
    return false;
  }
  Block blk_2;
  if (!appendSplitRewardBlock(m_currency, generator, events, blk_1, miner, blk_2)) {
    return false;
  }
  const Block blk_2r = appendUnlockWindow(m_currency, generator, events, blk_2, miner);

  // Transfers of MAX: the sources (a MAX output) cover MAX + fee only as a wrapped sum.
  std::list<Transaction> txs;
  for (int i = 0; i < 2; ++i) {
    Transaction tx;
    construct_tx_to_key(m_logger, events, tx, blk_2, miner, bob, MAX, fee, 0);
    events.push_back(tx);
    txs.push_back(tx);
  }
  Block blk_3;
  generator.constructBlock(blk_3, blk_2r, miner, txs);
  events.push_back(blk_3);
  const Block blk_3r = appendUnlockWindow(m_currency, generator, events, blk_3, miner);

  // Fees that wrap the block's fee total.
  std::list<Transaction> txs2;
  // 1000000 plus this fee is exactly MAX, so neither transfer wraps by itself. The two fees
  // together come to 2^65 - 2000002, which a 64-bit sum reduces to 2^64 - 2000002.
  txs2.push_back(construct_tx_with_fee(m_logger, events, blk_3, bob, alice, 1000000, MAX - 1000000));
  txs2.push_back(construct_tx_with_fee(m_logger, events, blk_3, bob, alice, 1000000, MAX - 1000000));
  Block blk_4;
  generator.constructBlock(blk_4, blk_3r, miner, txs2);
  events.push_back(blk_4);
  return true;
}

bool gen_uint_overflow_2::generate(std::vector<chain_event>& events) const {
  const uint64_t fee = m_currency.minimumFee();
  test_generator generator(m_currency);
  AccountBase miner;
  miner.generate();
  AccountBase bob;
  bob.generate();
  AccountBase alice;
  alice.generate();

  Block blk_0;
  generator.constructBlock(blk_0, miner, FIRST_BLOCK_TIMESTAMP);
  events.push_back(blk_0);
  events.push_back(bob);
  events.push_back(alice);
  // These blocks age the first reward past the unlock window and come before the mark. They must
  // be accepted, so that locked money is not the reason tx_1 is refused.
  const Block blk_0r = appendUnlockWindow(m_currency, generator, events, blk_0, miner);
  events.push_back(callback_entry{"mark_last_valid_block"});

  // Miner to bob: outputs MAX, MAX - 1 and source + 3 - fee, which add up to the source
  // less the fee only modulo 2^64.
  std::vector<TransactionSourceEntry> sources;
  const std::vector<TransactionOutput>& minerOutputs = blk_0.baseTransaction.outputs;
  for (size_t i = 0; i < minerOutputs.size(); ++i) {
    // An amount above the fee keeps amount + 3 - fee from dropping below 0; one such output is
    // enough.
    if (minerOutputs[i].amount > fee) {
      append_TransactionSourceEntry(sources, blk_0.baseTransaction, i);
      break;
    }
  }
  if (sources.empty()) {
    ScenarioChecks::printFailureLine("the first block pays no output above the fee");
    return false;
  }
  std::vector<TransactionDestinationEntry> destinations;
  const AccountPublicAddress& bobAddress = bob.getAccountKeys().address;
  destinations.push_back(TransactionDestinationEntry{MAX, bobAddress});
  destinations.push_back(TransactionDestinationEntry{MAX - 1, bobAddress});
  // MAX and MAX - 1 count as -1 and -2 modulo 2^64, which the 3 here cancels. With a source of 100
  // and a fee of 10 this output is 93, and the three add up to 90, the source less the fee.
  destinations.push_back(TransactionDestinationEntry{sources.front().amount + 3 - fee, bobAddress});
  Transaction tx_1;
  if (!constructTransaction(miner.getAccountKeys(), sources, destinations, std::vector<tx_message_entry>(), 0,
                            std::vector<uint8_t>(), tx_1, 0, m_logger)) {
    ScenarioChecks::printFailureLine("failed to construct the transaction with wrapping outputs");
    return false;
  }
  events.push_back(tx_1);

  Block blk_1;
  generator.constructBlock(blk_1, blk_0r, miner, std::list<Transaction>{tx_1});
  events.push_back(blk_1);
  const Block blk_1r = appendUnlockWindow(m_currency, generator, events, blk_1, miner);

  // Bob to alice: spends the two huge outputs, so the input sum wraps.
  sources.clear();
  for (size_t i = 0; i < tx_1.outputs.size(); ++i) {
    // The MAX and MAX - 1 outputs are found by value, so their positions in tx_1 do not matter.
    if (tx_1.outputs[i].amount >= MAX - 1) {
      append_TransactionSourceEntry(sources, tx_1, i);
    }
  }
  destinations.clear();
  // The inputs total 2^65 - 3 and the outputs 2^65 - 2 - 2 * fee, which leaves 2 * fee - 1, or 19
  // for a fee of 10. With such a fee neither total fits in 64 bits.
  destinations.push_back(TransactionDestinationEntry{MAX - fee, alice.getAccountKeys().address});
  destinations.push_back(TransactionDestinationEntry{MAX - fee, alice.getAccountKeys().address});
  Transaction tx_2;
  if (!constructTransaction(bob.getAccountKeys(), sources, destinations, std::vector<tx_message_entry>(), 0,
                            std::vector<uint8_t>(), tx_2, 0, m_logger)) {
    ScenarioChecks::printFailureLine("failed to construct the transaction with wrapping inputs");
    return false;
  }
  events.push_back(tx_2);

  Block blk_2;
  generator.constructBlock(blk_2, blk_1r, miner, std::list<Transaction>{tx_2});
  events.push_back(blk_2);
  return true;
}
