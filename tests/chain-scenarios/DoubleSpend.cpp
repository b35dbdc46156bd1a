/*
 * Builds event vectors for a core to replay and judges the core's answers as they come. The
 * generate() methods append blocks, transactions, settings and callback entries without running a
 * core, and because they are const they leave no notes for the checks. What the checks need comes
 * from the replay itself: marker callbacks placed among the events store a tail hash or the
 * position of the next event, and the verification methods compare against those members. The
 * order of appended events is therefore part of each scenario. The last scenario works with its
 * own blocks and accounts and compares the core's final chain, pool and balances with fixed
 * expectations.
 */
#include "chain-scenarios/DoubleSpend.h"

#include <list>
#include <string>

#include "Hashing/KeyPairGeneration.h"
#include "chain-scenarios/ChainHelpers.h"
#include "chain-scenarios/FailureLines.h"
#include "core/Core.h"
#include "scenario-driver/BlockFactory.h"

using namespace Quorvel;

namespace {

// The largest size_t, which no event position reaches, so until a marker callback runs the checks
// expect every transaction and block to be taken.
const size_t NO_INDEX = static_cast<size_t>(-1);

// Every block after the first carries it: the currency here upgrades at height 0.
const uint8_t UPGRADED_MAJOR_VERSION = 2;

// What the key-output scenario sends bob, and what bob's two conflicting spends take from it.
const uint64_t send_amount = 31000000;
// Half of send_amount, so the two spends leave different balances and the final check can tell
// which one the core kept.
const uint64_t half_send_amount = 15500000;

// The failure line of a spend whose output would wrap below zero.
void printFeeTooLarge(uint64_t fee, uint64_t amount) {
  ScenarioChecks::printFailureLine("minimum fee " + std::to_string(fee) + " exceeds the amount " +
                                   std::to_string(amount) + " it is taken from");
}

}  // namespace

// DoubleSpendBase

DoubleSpendBase::DoubleSpendBase()
    : m_output_amount(17000000),
      m_expects_tx_refusal(false),
      m_last_valid_block(),
      m_refused_tx_index(NO_INDEX),
      m_refused_block_index(NO_INDEX) {
  m_currency = CurrencyBuilder(m_logger).upgradeHeight(0).currency();
  // Made once here and kept, because prepare() signs the funding transaction with this pair and
  // createSource() must later name the same public key.
  m_funding_tx_keys = generateKeyPair();
  m_bob_account.generate();
  m_alice_account.generate();

  // The scenarios ask for these callbacks by string through addCallback(), so a renamed method
  // needs its strings changed too.
  REGISTER_CALLBACK_METHOD(DoubleSpendBase, mark_last_valid_block);
  REGISTER_CALLBACK_METHOD(DoubleSpendBase, mark_invalid_tx);
  REGISTER_CALLBACK_METHOD(DoubleSpendBase, mark_invalid_block);
  REGISTER_CALLBACK_METHOD(DoubleSpendBase, check_double_spend);
}

// At the marked index txAdded is ignored and the failure flag alone decides. Elsewhere a
// transaction that did not fail but was left out of the pool still counts as wrong.
bool DoubleSpendBase::check_tx_verification_context(const tx_verification_context& tvc, bool txAdded,
                                                    size_t eventIndex, const Transaction& /*tx*/) {
  if (eventIndex == m_refused_tx_index) {
    return tvc.verificationFailed;
  }
  return !tvc.verificationFailed && txAdded;
}

// Being on the main chain is not asked for, so a block that lands on an alternative branch passes.
// Whether the main chain moved is left to check_double_spend().
bool DoubleSpendBase::check_block_verification_context(const block_verification_context& bvc,
                                                       size_t eventIndex, const Block& /*block*/) {
  if (eventIndex == m_refused_block_index) {
    return bvc.verificationFailed;
  }
  return !bvc.verificationFailed;
}

// Each run overwrites the stored hash, so a scenario may place this callback again further on and
// the latest tail is the one compared.
bool DoubleSpendBase::mark_last_valid_block(core& c, size_t /*eventIndex*/,
                                            const std::vector<chain_event>& /*events*/) {
  m_last_valid_block = c.get_tail_id();
  return true;
}

bool DoubleSpendBase::mark_invalid_tx(core& /*c*/, size_t eventIndex,
                                      const std::vector<chain_event>& /*events*/) {
  // The callback is itself an event, so the transaction it announces sits one place further on: a
  // callback at 25 marks 26. Nothing may be appended between the two, and a second marker would
  // replace the first index.
  m_refused_tx_index = eventIndex + 1;
  return true;
}

bool DoubleSpendBase::mark_invalid_block(core& /*c*/, size_t eventIndex,
                                         const std::vector<chain_event>& /*events*/) {
  m_refused_block_index = eventIndex + 1;
  return true;
}

bool DoubleSpendBase::check_double_spend(core& c, size_t /*eventIndex*/,
                                         const std::vector<chain_event>& /*events*/) {
  CHECK_EQ(m_last_valid_block, c.get_tail_id());
  return true;
}

// With an unlock window of 10 this leaves 1 + 10 + 1 + 1 + 10 = 23 events, so a scenario's first
// own event has index 23. The first window lets the miner's reward be spent by the funding
// transaction.
TestGenerator DoubleSpendBase::prepare(std::vector<chain_event>& events) const {
  const size_t unlockWindow = m_currency.minedMoneyUnlockWindow();
  TestGenerator generator(m_currency, events);
  // makeNextBlock() takes no version and uses this default, while generateBlocks() is told its
  // version in the call. It has to be set before the funding block is made.
  generator.blockFactory.defaultMajorVersion = UPGRADED_MAJOR_VERSION;
  generator.generateBlocks(unlockWindow, UPGRADED_MAJOR_VERSION);

  std::vector<TransactionSourceEntry> sources;
  std::vector<TransactionDestinationEntry> destinations;
  fill_tx_sources_and_destinations(events, generator.topBlock, generator.rewardAccount, m_bob_account,
                                   m_output_amount, m_currency.minimumFee(), 0, sources, destinations);

  // Only the multisignature output: no payment and no change, so everything above it is fee.
  TransactionBuilder builder(m_currency, 0);
  builder.setInput(sources, generator.rewardAccount.getAccountKeys())
      .setOutput(destinations)
      .setTxKeys(m_funding_tx_keys);
  // Has to follow setOutput(), which supplies the payment and change entries being dropped here.
  builder.m_keyDestinations.clear();
  // One key, one required signature and term 0: createSource() repeats the same amount, signature
  // count and term, and the two places must change together.
  builder.addMultisignatureOut(m_output_amount, {m_bob_account.getAccountKeys()}, 1, 0);
  const Transaction funding = builder.build();
  // The transaction goes in ahead of its block, so the core meets it on its own first.
  events.push_back(funding);

  generator.makeNextBlock(funding);
  generator.generateBlocks(unlockWindow, UPGRADED_MAJOR_VERSION);
  return generator;
}

// Each call describes the same output, which is what makes two inputs or two transactions built
// from it conflict.
TransactionBuilder::MultisignatureSource DoubleSpendBase::createSource() const {
  TransactionBuilder::MultisignatureSource source;
  source.input.amount = m_output_amount;
  source.input.signatureCount = 1;
  // The first multisignature output of its amount on the chain.
  source.input.outputIndex = 0;
  source.input.term = 0;
  source.keys = {m_bob_account.getAccountKeys()};
  source.sourceTxPublicKey = m_funding_tx_keys.publicKey;
  // The funding transaction has this one output, so its position there is 0.
  source.sourceOutputPosition = 0;
  return source;
}

// Returns the builder rather than a finished transaction, so a caller can change the transaction
// keys and build a second spend of the same input. With a minimum fee of 1000000, alice's output
// is 17000000 - 1000000 = 16000000.
TransactionBuilder DoubleSpendBase::createBobToAliceTx() const {
  TransactionBuilder builder(m_currency, 0);
  builder.addMultisignatureInput(createSource());
  builder.addOutput(TransactionDestinationEntry{m_output_amount - m_currency.minimumFee(),
                                                m_alice_account.getAccountKeys().address});
  return builder;
}

bool DoubleSpendBase::amountsFitFee(uint64_t spent) const {
  // The comparison is strict: a fee equal to `spent` passes, since the subtraction then gives 0
  // and does not wrap.
  if (m_currency.minimumFee() > spent) {
    printFeeTooLarge(m_currency.minimumFee(), spent);
    return false;
  }
  return true;
}

// The five multisignature scenarios.

namespace {

event_visitor_settings keptByBlockSetting(bool flag) {
  return event_visitor_settings(event_visitor_settings::set_txs_kept_by_block, flag);
}

}  // namespace

MultiSigTx_DoubleSpendInTx::MultiSigTx_DoubleSpendInTx(bool txsKeptByBlock) : m_visitor_flag(txsKeptByBlock) {
  // A transaction spending one output twice is malformed whatever the setting.
  m_expects_tx_refusal = true;
}

// With an unlock window of 10 the events after prepare() are: tail marker 23, setting 24,
// transaction marker 25, transaction 26, block marker 27, block 28, final check 29. The markers
// thus store 26 and 28 as the positions where a refusal is expected.
bool MultiSigTx_DoubleSpendInTx::generate(std::vector<chain_event>& events) const {
  if (!amountsFitFee(2 * m_output_amount)) {
    return false;
  }
  TestGenerator generator = prepare(events);
  generator.addCallback("mark_last_valid_block");
  // Appended after prepare(), so the setting does not touch the funding transaction, which comes
  // earlier in the replay.
  events.push_back(keptByBlockSetting(m_visitor_flag));

  TransactionBuilder builder(generator.blockFactory.m_currency, 0);
  builder.addMultisignatureInput(createSource());
  builder.addMultisignatureInput(createSource());
  // Both inputs count towards the sum, 2 x 17000000 = 34000000, which is why the fee was compared
  // with the doubled amount.
  builder.addOutput(TransactionDestinationEntry{2 * m_output_amount - m_currency.minimumFee(),
                                                m_alice_account.getAccountKeys().address});
  const Transaction tx = builder.build();

  generator.addCallback("mark_invalid_tx");
  events.push_back(tx);
  generator.addCallback("mark_invalid_block");
  generator.makeNextBlock(tx);
  generator.addCallback("check_double_spend");
  return true;
}

MultiSigTx_DoubleSpendSameBlock::MultiSigTx_DoubleSpendSameBlock(bool txsKeptByBlock)
    : m_visitor_flag(txsKeptByBlock) {
  m_expects_tx_refusal = !txsKeptByBlock;
}

bool MultiSigTx_DoubleSpendSameBlock::generate(std::vector<chain_event>& events) const {
  if (!amountsFitFee(m_output_amount)) {
    return false;
  }
  TestGenerator generator = prepare(events);
  generator.addCallback("mark_last_valid_block");
  events.push_back(keptByBlockSetting(m_visitor_flag));

  TransactionBuilder builder = createBobToAliceTx();
  // Input and output stay the same for both builds; the fresh transaction keys are what make them
  // two distinct transactions.
  const Transaction tx1 = builder.newTxKeys().build();
  const Transaction tx2 = builder.newTxKeys().build();

  events.push_back(tx1);
  // Marked just when a refusal is due. With the flag set the second spend must enter the pool, and
  // a marker here would turn that correct answer into a failure.
  if (m_expects_tx_refusal) {
    generator.addCallback("mark_invalid_tx");
  }
  events.push_back(tx2);
  generator.addCallback("mark_invalid_block");
  generator.makeNextBlock(std::list<Transaction>{tx1, tx2});
  generator.addCallback("check_double_spend");
  return true;
}

MultiSigTx_DoubleSpendDifferentBlocks::MultiSigTx_DoubleSpendDifferentBlocks(bool txsKeptByBlock)
    : m_visitor_flag(txsKeptByBlock) {
  m_expects_tx_refusal = !txsKeptByBlock;
}

bool MultiSigTx_DoubleSpendDifferentBlocks::generate(std::vector<chain_event>& events) const {
  if (!amountsFitFee(m_output_amount)) {
    return false;
  }
  TestGenerator generator = prepare(events);
  generator.addCallback("mark_last_valid_block");
  events.push_back(keptByBlockSetting(m_visitor_flag));

  TransactionBuilder builder = createBobToAliceTx();
  const Transaction tx1 = builder.build();
  events.push_back(tx1);
  generator.makeNextBlock(tx1);
  // The block holding the first spend is the tail to keep.
  generator.addCallback("mark_last_valid_block");

  // Same builder, so the same input as the spend already in the previous block, but new keys keep
  // it from being that very transaction again.
  const Transaction tx2 = builder.newTxKeys().build();
  if (m_expects_tx_refusal) {
    generator.addCallback("mark_invalid_tx");
  }
  events.push_back(tx2);
  generator.addCallback("mark_invalid_block");
  generator.makeNextBlock(tx2);
  generator.addCallback("check_double_spend");
  return true;
}

MultiSigTx_DoubleSpendAltChainSameBlock::MultiSigTx_DoubleSpendAltChainSameBlock(bool txsKeptByBlock)
    : m_visitor_flag(txsKeptByBlock) {
  m_expects_tx_refusal = !txsKeptByBlock;
}

bool MultiSigTx_DoubleSpendAltChainSameBlock::generate(std::vector<chain_event>& events) const {
  if (!amountsFitFee(m_output_amount)) {
    return false;
  }
  TestGenerator generator = prepare(events);
  // Copied before the main block is made, so both generators stand on the same top block and
  // append to the same event vector.
  TestGenerator alternative(generator);
  generator.makeNextBlock();
  // Placed after the main chain's extra block, so that block is the tail the alternative branch
  // must not displace.
  generator.addCallback("mark_last_valid_block");
  events.push_back(keptByBlockSetting(m_visitor_flag));

  TransactionBuilder builder = createBobToAliceTx();
  const Transaction tx1 = builder.build();
  const Transaction tx2 = builder.newTxKeys().build();
  events.push_back(tx1);
  events.push_back(tx2);

  // Beside the main block; the longer branch that follows tries to take over and fails
  // at this block, not at the arriving ones.
  alternative.makeNextBlock(std::list<Transaction>{tx1, tx2});
  // No block marker is set in this scenario, so none of these blocks may be reported as failed.
  // With a window of 10 the branch reaches 11 blocks beside the main chain's one, and the tail
  // check alone shows that it did not take over.
  alternative.generateBlocks(m_currency.minedMoneyUnlockWindow(), BLOCK_MAJOR_VERSION_1);
  generator.addCallback("check_double_spend");
  return true;
}

MultiSigTx_DoubleSpendAltChainDifferentBlocks::MultiSigTx_DoubleSpendAltChainDifferentBlocks(
    bool txsKeptByBlock)
    : m_visitor_flag(txsKeptByBlock) {
  m_expects_tx_refusal = !txsKeptByBlock;
}

bool MultiSigTx_DoubleSpendAltChainDifferentBlocks::generate(std::vector<chain_event>& events) const {
  if (!amountsFitFee(m_output_amount)) {
    return false;
  }
  TestGenerator generator = prepare(events);
  TestGenerator alternative(generator);
  generator.makeNextBlock();
  generator.addCallback("mark_last_valid_block");
  events.push_back(keptByBlockSetting(m_visitor_flag));

  TransactionBuilder builder = createBobToAliceTx();
  const Transaction tx1 = builder.build();
  events.push_back(tx1);
  alternative.makeNextBlock(tx1);
  // The alternative block only draws level with the main one, and a core keeps the branch it saw
  // first, so the tail recorded again here is still the main block.
  generator.addCallback("mark_last_valid_block");

  const Transaction tx2 = builder.newTxKeys().build();
  if (m_expects_tx_refusal) {
    generator.addCallback("mark_invalid_tx");
  }
  events.push_back(tx2);
  generator.addCallback("mark_invalid_block");
  // Would bring the branch to two blocks against one, which forces the core to judge the second
  // spend; the refusal is expected at this block.
  alternative.makeNextBlock(tx2);
  generator.addCallback("check_double_spend");
  return true;
}

// gen_double_spend_in_different_chains

gen_double_spend_in_different_chains::gen_double_spend_in_different_chains()
    : expected_blockchain_height(2 * static_cast<uint64_t>(m_currency.minedMoneyUnlockWindow()) + 4) {
  REGISTER_CALLBACK_METHOD(gen_double_spend_in_different_chains, check_double_spend);
}

namespace {

// `count` empty blocks, the first on `from`; the top (`from` when count is 0).
Block appendEmptyBlocks(test_generator& generator, std::vector<chain_event>& events, const Block& from,
                        const AccountBase& miner, size_t count) {
  Block top = from;
  for (size_t i = 0; i < count; ++i) {
    Block next;
    generator.constructBlock(next, top, miner, std::list<Transaction>());
    events.push_back(next);
    top = next;
  }
  return top;
}

}  // namespace

bool gen_double_spend_in_different_chains::generate(std::vector<chain_event>& events) const {
  const size_t unlockWindow = m_currency.minedMoneyUnlockWindow();
  const uint64_t fee = m_currency.minimumFee();
  // Testing the smaller amount covers both spends, because the other one takes its fee from the
  // full send_amount.
  if (fee > half_send_amount) {
    printFeeTooLarge(fee, half_send_amount);
    return false;
  }

  AccountBase miner;
  miner.generate();
  test_generator generator(m_currency);
  Block blk_0;
  generator.constructBlock(blk_0, miner, 1338224400);
  events.push_back(blk_0);

  AccountBase bob_account;
  bob_account.generate();
  // The accounts must stay directly behind the first block: the check reads bob from position 1
  // and alice from position 2.
  events.push_back(bob_account);
  AccountBase alice_account;
  alice_account.generate();
  events.push_back(alice_account);

  const Block blk_0r = appendEmptyBlocks(generator, events, blk_0, miner, unlockWindow);

  Transaction tx_0;
  construct_tx_to_key(m_logger, events, tx_0, blk_0r, miner, bob_account, send_amount, fee, 0);
  events.push_back(tx_0);
  Block blk_1;
  generator.constructBlock(blk_1, blk_0r, miner, std::list<Transaction>{tx_0});
  events.push_back(blk_1);
  const Block blk_1r = appendEmptyBlocks(generator, events, blk_1, miner, unlockWindow);

  // Needed before the spends: tx_2 arrives when tx_1 is already in a main chain block, and the
  // core must still take it.
  events.push_back(event_visitor_settings(event_visitor_settings::set_txs_kept_by_block, true));

  // Both from bob's one payment, each chosen as if the other did not exist: they conflict.
  Transaction tx_1;
  construct_tx_to_key(m_logger, events, tx_1, blk_1, bob_account, alice_account, half_send_amount - fee, fee,
                      0);
  Transaction tx_2;
  // Takes 31000000 including the fee, bob's whole payment, so no change is left. tx_1 takes
  // 15500000 and leaves the other half as change. Passing blk_1 as the head keeps both spends out
  // of the search for sources.
  construct_tx_to_key(m_logger, events, tx_2, blk_1, bob_account, alice_account, send_amount - fee, fee, 0);

  events.push_back(tx_1);
  Block blk_2;
  generator.constructBlock(blk_2, blk_1r, miner, std::list<Transaction>{tx_1});
  events.push_back(blk_2);

  events.push_back(tx_2);
  Block blk_2a;
  // Shares its parent with blk_2, so the two branches are equally long and the main chain stays on
  // blk_2 for now.
  generator.constructBlock(blk_2a, blk_1r, miner, std::list<Transaction>{tx_2});
  events.push_back(blk_2a);
  Block blk_3;
  // Makes the second branch one block longer, which is what triggers the switch.
  generator.constructBlock(blk_3, blk_2a, miner, std::list<Transaction>());
  events.push_back(blk_3);

  // The branch holds blk_0, a window of blocks, blk_1, another window, blk_2a and blk_3, so 2 x 10
  // + 4 = 24 blocks for a window of 10. Heights count from 0, so blk_3 is at 23 and one is added.
  if (expected_blockchain_height != static_cast<uint64_t>(get_block_height(blk_3)) + 1) {
    ScenarioChecks::printFailureLine("expected_blockchain_height has invalid value");
    return false;
  }

  events.push_back(callback_entry{"check_double_spend"});
  return true;
}

bool gen_double_spend_in_different_chains::check_double_spend(core& c, size_t /*eventIndex*/,
                                                              const std::vector<chain_event>& events) {
  std::list<Block> block_list;
  // Asks for more blocks than expected, 120 against 24 for a window of 10, so a chain that grew
  // too long shows up in the count instead of being cut to fit.
  bool r = c.get_blocks(0, 100 + 2 * static_cast<uint32_t>(m_currency.minedMoneyUnlockWindow()), block_list);
  CHECK_TEST_CONDITION(r);

  std::vector<Block> blocks(block_list.begin(), block_list.end());
  CHECK_EQ(expected_blockchain_height, blocks.size());

  // After the switch these are tx_1, back from the displaced block, and blk_2 itself.
  CHECK_EQ(1, c.get_pool_transactions_count());
  CHECK_EQ(1, c.get_alternative_blocks_count());

  // A vector too short for the accounts is a bad_get of the missing kind, not a read past it.
  if (events.size() < 3) {
    throw boost::bad_get();
  }
  AccountBase bob_account = boost::get<AccountBase>(events[1]);
  AccountBase alice_account = boost::get<AccountBase>(events[2]);

  std::vector<Block> chain;
  tx_by_hash mtx;
  // The core's own last block selects which branch of the events is followed, so the balances are
  // worked out for the chain the core really kept.
  r = find_block_chain(events, chain, mtx, get_block_hash(blocks.back()));
  CHECK_TEST_CONDITION(r);

  // Bob's zero shows that tx_2 won. With a fee of 1000000 alice then has 30000000; had tx_1
  // stayed, she would have 14500000 and bob 15500000 in change.
  CHECK_EQ(0, get_balance(bob_account, blocks, mtx));
  CHECK_EQ(send_amount - m_currency.minimumFee(), get_balance(alice_account, blocks, mtx));
  return true;
}
