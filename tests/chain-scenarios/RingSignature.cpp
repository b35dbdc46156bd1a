/*
 * Builds three chains in which bob receives mined money and then spends it to alice through rings
 * with decoys, and compares balances before and after the spend. ChainBuilder appends blocks and
 * accounts to the event list as it makes them, while the scenarios append transactions and
 * callback entries. On replay the callbacks fetch accounts by their position in that list and
 * rebuild the core's chain through coreChain(). check_balances_1 stores bob and alice in members
 * that check_balances_2 reads, so the first must run before the second.
 */
#include "chain-scenarios/RingSignature.h"

#include <iostream>
#include <list>

#include "chain-scenarios/FailureLines.h"
#include "chain/QuorvelConfig.h"
#include "chain/TransactionExtra.h"
#include "chain/TransactionUtils.h"
#include "core/Core.h"
#include "scenario-driver/BlockFactory.h"

using namespace Quorvel;

namespace {

const uint64_t COIN = parameters::COIN;
// The uneven parts of gen_ring_signature_1's transfers.
const uint64_t rnd_11 = 475921;
const uint64_t rnd_20 = 360934;
const uint64_t rnd_29 = 799665;

const uint64_t FIRST_BLOCK_TIMESTAMP = 1338224400;

// Builds blocks for one scenario and appends each to the events at once.
class ChainBuilder {
public:
  // Currency and events are held by reference and must outlive the builder. The miner is generated
  // here but never added as an event, so it takes no position in the list.
  ChainBuilder(const Currency& currency, std::vector<chain_event>& events)
      : m_currency(currency), m_generator(currency), m_events(events) {
    m_miner.generate();
  }

  const AccountBase& miner() const { return m_miner; }

  Block first() {
    Block block;
    m_generator.constructBlock(block, m_miner, FIRST_BLOCK_TIMESTAMP);
    m_events.push_back(block);
    return block;
  }

  Block next(const Block& previous, const std::list<Transaction>& txs = std::list<Transaction>()) {
    Block block;
    m_generator.constructBlock(block, previous, m_miner, txs);
    m_events.push_back(block);
    return block;
  }

  // minedMoneyUnlockWindow() empty blocks, the first on `from`; the last of them
  // (`from` itself when the window is 0).
  Block rewind(const Block& from) {
    Block top = from;
    for (size_t i = 0; i < m_currency.minedMoneyUnlockWindow(); ++i) {
      top = next(top);
    }
    return top;
  }

  // The callbacks find accounts by event index, so the order of these calls, and of anything
  // appended before them, is part of each scenario's contract.
  AccountBase account() {
    AccountBase account;
    account.generate();
    m_events.push_back(account);
    return account;
  }

private:
  const Currency& m_currency;
  test_generator m_generator;
  std::vector<chain_event>& m_events;
  AccountBase m_miner;
};

// The chain that ends at the core's top block, rebuilt from the events; false when the
// core lists no block or its top is not a block of the events.
bool coreChain(core& c, uint32_t count, const std::vector<chain_event>& events, std::vector<Block>& chain,
               tx_by_hash& mtx) {
  std::list<Block> blocks;
  // The last block listed is taken as the top, so count must be at least the chain's length; a
  // smaller one would end the rebuilt chain early.
  if (!c.get_blocks(0, count, blocks) || blocks.empty()) {
    return false;
  }
  return find_block_chain(events, chain, mtx, get_block_hash(blocks.back()));
}

}  // namespace

// gen_ring_signature_1

gen_ring_signature_1::gen_ring_signature_1() {
  REGISTER_CALLBACK_METHOD(gen_ring_signature_1, check_balances_1);
  REGISTER_CALLBACK_METHOD(gen_ring_signature_1, check_balances_2);
}

bool gen_ring_signature_1::generate(std::vector<chain_event>& events) const {
  const uint64_t fee = m_currency.minimumFee();
  ChainBuilder builder(m_currency, events);

  const Block blk_0 = builder.first();
  const AccountBase accountA = builder.account();
  const AccountBase accountB = builder.account();
  const AccountBase bob = builder.account();
  const AccountBase alice = builder.account();

  Block top = blk_0;
  for (int i = 0; i < 4; ++i) {
    top = builder.next(top);
  }
  const Block blk_4r = builder.rewind(top);
  // The transfers are built on the chain up to blk_4r but mined after blk_4rr, so even a reward
  // from blk_4r itself is a full window old by then.
  const Block blk_4rr = builder.rewind(blk_4r);

  // Seven uneven transfers to bob; the six to A and B give his outputs ring companions.
  const std::vector<std::pair<const AccountBase*, uint64_t>> transfers{
      {&bob, COIN},
      {&bob, 11 * COIN + rnd_11},
      {&bob, 11 * COIN + rnd_11},
      {&bob, 20 * COIN + rnd_20},
      {&bob, 29 * COIN + rnd_29},
      {&bob, 29 * COIN + rnd_29},
      {&bob, 29 * COIN + rnd_29},
      {&accountA, 11 * COIN + rnd_11},
      {&accountA, 11 * COIN + rnd_11},
      {&accountA, 11 * COIN + rnd_11},
      {&accountA, 11 * COIN + rnd_11},
      {&accountA, 20 * COIN + rnd_20},
      {&accountB, 20 * COIN + rnd_20},
  };
  // By amount there are six transfers of the 11-coin kind, three of the 20, three of the 29 and a
  // single COIN. The spend below asks for 2 decoys per input, which each kind but the lone COIN
  // can supply; that one stays with bob.
  std::list<Transaction> funding;
  for (const auto& transfer : transfers) {
    Transaction tx;
    construct_tx_to_key(m_logger, events, tx, blk_4r, builder.miner(), *transfer.first, transfer.second, fee,
                        0);
    events.push_back(tx);
    funding.push_back(tx);
  }
  const Block blk_5 = builder.next(blk_4rr, funding);
  events.push_back(callback_entry{"check_balances_1"});

  const Block blk_5r = builder.rewind(blk_5);
  Transaction spend;
  // 2 * 11 + 20 + 3 * 29 makes 129 coins. The fee is taken out of the amount, so amount and fee
  // together use up bob's outputs except the single COIN.
  construct_tx_to_key(m_logger, events, spend, blk_5, bob, alice,
                      129 * COIN + 2 * rnd_11 + rnd_20 + 3 * rnd_29 - fee, fee, 2);
  events.push_back(spend);
  builder.next(blk_5r, std::list<Transaction>{spend});
  events.push_back(callback_entry{"check_balances_2"});
  return true;
}

bool gen_ring_signature_1::check_balances_1(core& c, size_t /*eventIndex*/,
                                            const std::vector<chain_event>& events) {
  // Event 0 is blk_0, 1 and 2 are accountA and accountB, 3 is bob and 4 is alice, in the order
  // generate() adds them.
  m_bob_account = boost::get<AccountBase>(events[3]);
  m_alice_account = boost::get<AccountBase>(events[4]);

  std::vector<Block> chain;
  tx_by_hash mtx;
  // The chain is 2 windows and 6 blocks long at this point: blk_0, four more, two rewinds and
  // blk_5. The 100 leaves room above that.
  bool r =
      coreChain(c, static_cast<uint32_t>(2 * m_currency.minedMoneyUnlockWindow() + 100), events, chain, mtx);
  CHECK_TEST_CONDITION(r);

  CHECK_EQ((130UL * COIN) + 2 * rnd_11 + rnd_20 + 3 * rnd_29, get_balance(m_bob_account, chain, mtx));
  CHECK_EQ(0, get_balance(m_alice_account, chain, mtx));
  return true;
}

bool gen_ring_signature_1::check_balances_2(core& c, size_t /*eventIndex*/,
                                            const std::vector<chain_event>& events) {
  std::vector<Block> chain;
  tx_by_hash mtx;
  bool r =
      coreChain(c, static_cast<uint32_t>(2 * m_currency.minedMoneyUnlockWindow() + 100), events, chain, mtx);
  CHECK_TEST_CONDITION(r);

  // The COIN left out of the spend is the whole remainder; the fee came out of what alice
  // received.
  CHECK_EQ((1UL * COIN), get_balance(m_bob_account, chain, mtx));
  CHECK_EQ((129UL * COIN) + 2 * rnd_11 + rnd_20 + 3 * rnd_29 - m_currency.minimumFee(),
           get_balance(m_alice_account, chain, mtx));
  return true;
}

// gen_ring_signature_2

gen_ring_signature_2::gen_ring_signature_2() {
  REGISTER_CALLBACK_METHOD(gen_ring_signature_2, check_balances_1);
  REGISTER_CALLBACK_METHOD(gen_ring_signature_2, check_balances_2);
}

bool gen_ring_signature_2::generate(std::vector<chain_event>& events) const {
  const uint64_t fee = m_currency.minimumFee();
  ChainBuilder builder(m_currency, events);

  const Block blk_0 = builder.first();
  const AccountBase bob = builder.account();
  const AccountBase alice = builder.account();

  Block blk_3 = blk_0;
  for (int i = 0; i < 3; ++i) {
    blk_3 = builder.next(blk_3);
  }
  const Block blk_3r = builder.rewind(blk_3);

  std::list<Transaction> funding;
  // Four equal payments are made so that, when bob spends them together, each input can use the
  // other three as its decoys.
  for (int i = 0; i < 4; ++i) {
    Transaction tx;
    construct_tx_to_key(m_logger, events, tx, blk_3, builder.miner(), bob, 61 * COIN, fee, 0);
    events.push_back(tx);
    funding.push_back(tx);
  }
  const Block blk_4 = builder.next(blk_3r, funding);
  events.push_back(callback_entry{"check_balances_1"});

  const Block blk_4r = builder.rewind(blk_4);
  Transaction spend;
  // 4 * 61 = 244 coins, so amount and fee together empty bob's account.
  construct_tx_to_key(m_logger, events, spend, blk_4, bob, alice, 244 * COIN - fee, fee, 3);
  events.push_back(spend);
  builder.next(blk_4r, std::list<Transaction>{spend});
  events.push_back(callback_entry{"check_balances_2"});
  return true;
}

bool gen_ring_signature_2::check_balances_1(core& c, size_t /*eventIndex*/,
                                            const std::vector<chain_event>& events) {
  // No other accounts are created in this scenario, so bob and alice directly follow the first
  // block.
  m_bob_account = boost::get<AccountBase>(events[1]);
  m_alice_account = boost::get<AccountBase>(events[2]);

  std::vector<Block> chain;
  tx_by_hash mtx;
  bool r =
      coreChain(c, static_cast<uint32_t>(2 * m_currency.minedMoneyUnlockWindow() + 100), events, chain, mtx);
  CHECK_TEST_CONDITION(r);

  CHECK_EQ((244UL * COIN), get_balance(m_bob_account, chain, mtx));
  CHECK_EQ(0, get_balance(m_alice_account, chain, mtx));
  return true;
}

bool gen_ring_signature_2::check_balances_2(core& c, size_t /*eventIndex*/,
                                            const std::vector<chain_event>& events) {
  std::vector<Block> chain;
  tx_by_hash mtx;
  bool r =
      coreChain(c, static_cast<uint32_t>(2 * m_currency.minedMoneyUnlockWindow() + 100), events, chain, mtx);
  CHECK_TEST_CONDITION(r);

  CHECK_EQ(0, get_balance(m_bob_account, chain, mtx));
  CHECK_EQ((244UL * COIN) - m_currency.minimumFee(), get_balance(m_alice_account, chain, mtx));
  return true;
}

// gen_ring_signature_big

gen_ring_signature_big::gen_ring_signature_big() : m_accounts_count(100), m_tx_amount(29000000) {
  REGISTER_CALLBACK_METHOD(gen_ring_signature_big, check_balances_1);
  REGISTER_CALLBACK_METHOD(gen_ring_signature_big, check_balances_2);
}

// Account k, counted from 0, is paid by k + 2 transfers in a block of its own: one of m_tx_amount
// and k + 1 of the fee's size. With 100 accounts that makes 5150 transfers. The m_tx_amount
// outputs, one per account, later form the ring.
bool gen_ring_signature_big::generate(std::vector<chain_event>& events) const {
  const size_t unlockWindow = m_currency.minedMoneyUnlockWindow();
  const uint64_t fee = m_currency.minimumFee();
  ChainBuilder builder(m_currency, events);

  std::vector<AccountBase> accounts(m_accounts_count);
  std::vector<Block> blocks;
  // Exactly what the vector will hold: the first block, the unlock window and one funding block
  // per account.
  blocks.reserve(m_accounts_count + unlockWindow + 1);

  blocks.push_back(builder.first());
  for (size_t k = 0; k < m_accounts_count; ++k) {
    accounts[k] = builder.account();
  }
  const AccountBase alice = builder.account();

  // rewind() returns only its last block, so the others are collected from the events it has just
  // appended, which are blocks and nothing else.
  const size_t rewindStart = events.size();
  builder.rewind(blocks.front());
  for (size_t i = rewindStart; i < events.size(); ++i) {
    blocks.push_back(boost::get<Block>(events[i]));
  }

  // Thousands of transfers are built from this one growing vector: the index hashes
  // each event once instead of once per transfer.
  event_index index(events);
  // At k = 0 the vector holds unlockWindow + 1 blocks, so head is entry 0, the first block; each
  // turn adds one block and moves head up by one.
  for (size_t k = 0; k < m_accounts_count; ++k) {
    // Paid from the chain the unlock window below the newest block, so every output
    // it spends is unlocked by the time the funding block holds it.
    const Block& head = blocks[blocks.size() - 1 - unlockWindow];
    std::list<Transaction> funding;
    for (size_t i = 0; i < k + 2; ++i) {
      Transaction tx;
      construct_tx_to_key(m_logger, index, tx, head, builder.miner(), accounts[k], i == 0 ? m_tx_amount : fee,
                          fee, 0);
      events.push_back(tx);
      funding.push_back(tx);
    }
    blocks.push_back(builder.next(blocks.back(), funding));

    std::vector<Block> chain;
    tx_by_hash mtx;
    if (!index.find_block_chain(chain, mtx, get_block_hash(blocks.back()))) {
      ScenarioChecks::printFailureLine("failed to call find_block_chain");
      return false;
    }
    std::cout << k << ": " << get_balance(accounts[k], chain, mtx) << std::endl;
  }

  events.push_back(callback_entry{"check_balances_1"});

  Transaction spend;
  // bob is accounts[0], who owns m_tx_amount plus one fee, exactly the amount and fee spent here.
  // With 100 accounts the 99 decoys take in the m_tx_amount output of each other account.
  construct_tx_to_key(m_logger, index, spend, blocks.back(), accounts[0], alice, m_tx_amount, fee,
                      m_accounts_count - 1);
  events.push_back(spend);
  builder.next(blocks.back(), std::list<Transaction>{spend});
  events.push_back(callback_entry{"check_balances_2"});
  return true;
}

bool gen_ring_signature_big::check_balances_1(core& c, size_t /*eventIndex*/,
                                              const std::vector<chain_event>& events) {
  // Event 0 is the first block, so accounts[i] is event i + 1 and alice follows the last of them,
  // at event 101 for 100 accounts.
  m_bob_account = boost::get<AccountBase>(events[1]);
  m_alice_account = boost::get<AccountBase>(events[m_accounts_count + 1]);

  std::vector<Block> chain;
  tx_by_hash mtx;
  // The chain now has the first block, the window and one block per account, and gains one more by
  // the second check; twice the account count covers both.
  bool r = coreChain(c, static_cast<uint32_t>(m_currency.minedMoneyUnlockWindow() + 2 * m_accounts_count),
                     events, chain, mtx);
  CHECK_TEST_CONDITION(r);

  CHECK_EQ(m_tx_amount + m_currency.minimumFee(), get_balance(m_bob_account, chain, mtx));
  CHECK_EQ(0, get_balance(m_alice_account, chain, mtx));
  // Event k is accounts[k - 1], which got k + 1 transfers: m_tx_amount and k fees. For k = 2 that
  // is three transfers and a balance of m_tx_amount + 2 * fee. Event 1 is bob, checked above.
  for (size_t k = 2; k <= m_accounts_count; ++k) {
    const AccountBase& an_account = boost::get<AccountBase>(events[k]);
    const uint64_t balance = m_tx_amount + k * m_currency.minimumFee();
    CHECK_EQ(balance, get_balance(an_account, chain, mtx));
  }
  return true;
}

bool gen_ring_signature_big::check_balances_2(core& c, size_t /*eventIndex*/,
                                              const std::vector<chain_event>& events) {
  std::vector<Block> chain;
  tx_by_hash mtx;
  bool r = coreChain(c, static_cast<uint32_t>(m_currency.minedMoneyUnlockWindow() + 2 * m_accounts_count),
                     events, chain, mtx);
  CHECK_TEST_CONDITION(r);

  CHECK_EQ(0, get_balance(m_bob_account, chain, mtx));
  CHECK_EQ(m_tx_amount, get_balance(m_alice_account, chain, mtx));
  // These balances must equal those of the first check: serving as a decoy in bob's ring does not
  // spend an account's output.
  for (size_t k = 2; k <= m_accounts_count; ++k) {
    const AccountBase& an_account = boost::get<AccountBase>(events[k]);
    const uint64_t balance = m_tx_amount + k * m_currency.minimumFee();
    CHECK_EQ(balance, get_balance(an_account, chain, mtx));
  }

  // generate() ends with the spend, its block and the callback entry, so the spend is third from
  // the end; anything appended after it would shift this index.
  const Transaction& tx = boost::get<Transaction>(events[events.size() - 3]);
  std::vector<size_t> outs;
  uint64_t transfered = 0;
  // Scans this one transaction with alice's keys, which ties her balance to the ring spend itself
  // and not just to the chain as a whole.
  lookup_acc_outs(m_alice_account.getAccountKeys(), tx, getTransactionPublicKeyFromExtra(tx.extra), outs,
                  transfered);
  CHECK_EQ(m_tx_amount, transfered);
  return true;
}
