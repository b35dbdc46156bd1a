/*
 * Scripts two branches that confirm the same transfers except one each, and checks that a chain
 * switch changes balances and the pool accordingly. generate pays four accounts, splits the chain
 * above a common stretch and places a callback before and after the block that makes the second
 * branch longer. The first check saves the main chain and the pool in members, and the second
 * compares against them, so the checks must run in that order on one object. With W as the unlock
 * window, both find blocks at positions computed from 2 * W, which follow from generate's order of
 * events.
 */
#include "chain-scenarios/ChainSwitch.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "chain-scenarios/ChainHelpers.h"
#include "chain-scenarios/FailureLines.h"
#include "chain/TransactionExtra.h"
#include "chain/TransactionUtils.h"
#include "core/Core.h"
#include "scenario-driver/BlockFactory.h"

using namespace Quorvel;

namespace {

const uint64_t COIN = 1000000;

// Events the checks read by index: the four receivers at 1..4 and the tops of the two
// branches. False, with a line, when the vector is too short to hold `index`.
bool holdsEvent(const std::vector<chain_event>& events, size_t index, const std::string& context) {
  if (index >= events.size()) {
    ScenarioChecks::printFailureLine("[" + context + "] failed: the events end before event " +
                                     std::to_string(index));
    return false;
  }
  return true;
}

}  // namespace

gen_chain_switch_1::gen_chain_switch_1() {
  REGISTER_CALLBACK_METHOD(gen_chain_switch_1, check_split_not_switched);
  REGISTER_CALLBACK_METHOD(gen_chain_switch_1, check_split_switched);
}

bool gen_chain_switch_1::generate(std::vector<chain_event>& events) const {
  const size_t unlockWindow = m_currency.minedMoneyUnlockWindow();
  const uint64_t fee = m_currency.minimumFee();

  AccountBase miner;
  miner.generate();
  test_generator generator(m_currency);

  auto appendBlock = [&](const Block& parent, const std::list<Transaction>& txs) {
    Block block;
    generator.constructBlock(block, parent, miner, txs);
    events.push_back(block);
    return block;
  };
  // Adds one unlock window of empty blocks, so that outputs mined up to `from` lie deep enough for
  // a transfer in the block that follows.
  auto appendStretch = [&](const Block& from) {
    Block top = from;
    for (size_t i = 0; i < unlockWindow; ++i) {
      top = appendBlock(top, std::list<Transaction>());
    }
    return top;
  };

  Block block0;
  generator.constructBlock(block0, miner, 1338224400);
  events.push_back(block0);

  // The accounts are generated anew on each run and generate is const, so they travel in the
  // events, at positions 1 to 4, for the first check to read back.
  AccountBase recipients[4];
  for (AccountBase& recipient : recipients) {
    recipient.generate();
    events.push_back(recipient);
  }
  const AccountBase& r1 = recipients[0];
  const AccountBase& r2 = recipients[1];
  const AccountBase& r3 = recipients[2];
  const AccountBase& r4 = recipients[3];

  // `head` limits which outputs can be spent, while the events show which are already used. Each
  // transfer is therefore appended before the next is built, otherwise two could pick the same
  // output.
  auto transfer = [&](const Block& head, const AccountBase& to, uint64_t amount) {
    Transaction tx;
    construct_tx_to_key(m_logger, events, tx, head, miner, to, amount, fee, 0);
    events.push_back(tx);
    return tx;
  };

  const Block stretch1 = appendStretch(block0);
  const Transaction x0 = transfer(block0, r1, 5 * COIN);
  const Block withX0 = appendBlock(stretch1, {x0});
  const Block head = appendBlock(withX0, {});
  const Block stretch2 = appendStretch(head);

  // All eleven transfers spend outputs of the chain ending at `head`, never each other's change.
  // That lets the branches confirm them in different orders and leave one out without invalidating
  // the rest.
  const Transaction a = transfer(head, r2, 7 * COIN);
  const Transaction b = transfer(head, r3, 11 * COIN);
  const Transaction c = transfer(head, r4, 13 * COIN);
  const Transaction d = transfer(head, r1, 1 * COIN);
  const Transaction e = transfer(head, r1, 2 * COIN);
  const Transaction f = transfer(head, r2, 1 * COIN);
  const Transaction g = transfer(head, r2, 2 * COIN);
  const Transaction h = transfer(head, r3, 1 * COIN);
  const Transaction i = transfer(head, r3, 2 * COIN);
  const Transaction j = transfer(head, r4, 1 * COIN);
  const Transaction k = transfer(head, r4, 2 * COIN);

  // This branch confirms everything but c, the 13 COIN payment to r4.
  const Block p1 = appendBlock(stretch2, {a, d, e, f, h, k});
  appendBlock(p1, {b, g, i, j});
  // The rival branch starts on the same parent and confirms everything but a, the 7 COIN payment
  // to r2. Its two blocks only draw level; the block after the first callback puts it ahead.
  const Block q1 = appendBlock(stretch2, {c, d, f, g, i, j});
  const Block q2 = appendBlock(q1, {b, e, h, k});
  events.push_back(callback_entry{"check_split_not_switched"});
  appendBlock(q2, {});
  events.push_back(callback_entry{"check_split_switched"});
  return true;
}

bool gen_chain_switch_1::check_split_not_switched(core& c, size_t /*eventIndex*/,
                                                  const std::vector<chain_event>& events) {
  const std::string context = SCENARIO_CHECK_CONTEXT;
  // This position is the top of the first branch: block0, 4 accounts, W blocks, x0, 2 blocks, W
  // blocks, 11 transfers and 2 blocks make 21 + 2 * W events. Being above 4, it also covers the
  // account reads below.
  if (!holdsEvent(events, 20 + 2 * m_currency.minedMoneyUnlockWindow(), context)) {
    return false;
  }
  m_recipient_account_1 = boost::get<AccountBase>(events[1]);
  m_recipient_account_2 = boost::get<AccountBase>(events[2]);
  m_recipient_account_3 = boost::get<AccountBase>(events[3]);
  m_recipient_account_4 = boost::get<AccountBase>(events[4]);

  std::list<Block> blocks;
  bool r = c.get_blocks(0, 10000, blocks);
  CHECK_TEST_CONDITION(r);
  // Block0, two stretches of W, the two blocks between them and the two of the first branch give 5
  // + 2 * W.
  CHECK_EQ(5 + 2 * m_currency.minedMoneyUnlockWindow(), blocks.size());
  CHECK_TEST_CONDITION(blocks.back() ==
                       boost::get<Block>(events[20 + 2 * m_currency.minedMoneyUnlockWindow()]));
  CHECK_EQ(2, c.get_alternative_blocks_count());

  std::vector<Block> chain;
  tx_by_hash mtx;
  r = find_block_chain(events, chain, mtx, get_block_hash(blocks.back()));
  CHECK_TEST_CONDITION(r);
  // Received by r1: x0, d and e, 5 + 1 + 2 = 8. The map holds every transfer, but get_balance
  // counts only those the chain confirms, so r4 has j and k, 1 + 2 = 3, without c.
  CHECK_EQ((8UL * COIN), get_balance(m_recipient_account_1, chain, mtx));
  CHECK_EQ((10UL * COIN), get_balance(m_recipient_account_2, chain, mtx));
  CHECK_EQ((14UL * COIN), get_balance(m_recipient_account_3, chain, mtx));
  CHECK_EQ((3UL * COIN), get_balance(m_recipient_account_4, chain, mtx));

  std::vector<Transaction> tx_pool = c.getPoolTransactions();
  CHECK_EQ(1, tx_pool.size());

  std::vector<size_t> tx_outs;
  uint64_t transfered = 0;
  // Identifies the pending transfer by what it pays r4: 13 COIN can only be c.
  lookup_acc_outs(m_recipient_account_4.getAccountKeys(), tx_pool.front(),
                  getTransactionPublicKeyFromExtra(tx_pool.front().extra), tx_outs, transfered);
  CHECK_EQ((13UL * COIN), transfered);

  // Saved last, after the checks above have passed, for check_split_switched to compare with.
  m_chain_1.swap(blocks);
  m_tx_pool.swap(tx_pool);
  return true;
}

bool gen_chain_switch_1::check_split_switched(core& c, size_t /*eventIndex*/,
                                              const std::vector<chain_event>& events) {
  const std::string context = SCENARIO_CHECK_CONTEXT;
  if (!holdsEvent(events, 24 + 2 * m_currency.minedMoneyUnlockWindow(), context)) {
    return false;
  }

  std::list<Block> blocks;
  bool r = c.get_blocks(0, 10000, blocks);
  CHECK_TEST_CONDITION(r);
  CHECK_EQ(6 + 2 * m_currency.minedMoneyUnlockWindow(), blocks.size());

  // What the first check saved; it is missing only when that check did not complete.
  CHECK_TEST_CONDITION(m_chain_1.size() + 3 >= blocks.size());
  // The last three blocks are q1, q2 and the one that tipped the balance. The 3 + 2 * W before
  // them are common to both branches and must match the saved chain; the size test above keeps
  // std::equal from reading past its end.
  auto it = blocks.end();
  std::advance(it, -3);
  CHECK_TEST_CONDITION(std::equal(blocks.begin(), it, m_chain_1.begin()));
  CHECK_TEST_CONDITION(blocks.back() ==
                       boost::get<Block>(events[24 + 2 * m_currency.minedMoneyUnlockWindow()]));

  std::list<Block> alt_blocks;
  r = c.get_alternative_blocks(alt_blocks);
  CHECK_TEST_CONDITION(r);
  CHECK_EQ(2, c.get_alternative_blocks_count());
  // The two blocks that left the main chain must now be the alternatives, so each is looked up in
  // the saved chain.
  for (const Block& b : alt_blocks) {
    CHECK_TEST_CONDITION(m_chain_1.end() != std::find(m_chain_1.begin(), m_chain_1.end(), b));
  }

  std::vector<Block> chain;
  tx_by_hash mtx;
  r = find_block_chain(events, chain, mtx, get_block_hash(blocks.back()));
  CHECK_TEST_CONDITION(r);
  CHECK_EQ((8UL * COIN), get_balance(m_recipient_account_1, chain, mtx));
  // Compared with the first check only two balances move: r2 loses a, 10 - 7 = 3, and r4 gains c,
  // 3 + 13 = 16.
  CHECK_EQ((3UL * COIN), get_balance(m_recipient_account_2, chain, mtx));
  CHECK_EQ((14UL * COIN), get_balance(m_recipient_account_3, chain, mtx));
  CHECK_EQ((16UL * COIN), get_balance(m_recipient_account_4, chain, mtx));

  std::vector<Transaction> tx_pool = c.getPoolTransactions();
  CHECK_EQ(1, tx_pool.size());
  CHECK_TEST_CONDITION(!m_tx_pool.empty());
  // c was pending before the switch and is now confirmed, while a has returned to the pool, so the
  // single pending transfer must differ from the saved one.
  CHECK_TEST_CONDITION(!(tx_pool.front() == m_tx_pool.front()));

  std::vector<size_t> tx_outs;
  uint64_t transfered = 0;
  lookup_acc_outs(m_recipient_account_2.getAccountKeys(), tx_pool.front(), tx_outs, transfered);
  CHECK_EQ((7UL * COIN), transfered);
  return true;
}
