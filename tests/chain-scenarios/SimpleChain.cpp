/*
 * Builds event vectors of blocks, transactions, accounts and named callback entries, in the order
 * a core is to receive them. The constructors register the methods that such entries call by name,
 * so the string in a callback entry has to match a registered one. Positions in the vector matter
 * too: one_block's check reads events 0 and 1, and the longer scenario looks up event 3 while it
 * is still generating.
 */
#include "chain-scenarios/SimpleChain.h"

#include <iostream>
#include <list>
#include <stdexcept>

#include "chain-scenarios/ChainHelpers.h"
#include "chain-scenarios/FailureLines.h"
#include "core/Core.h"
#include "scenario-driver/BlockFactory.h"

using namespace Quorvel;

one_block::one_block() {
  REGISTER_CALLBACK_METHOD(one_block, verify_1);
}

bool one_block::generate(std::vector<chain_event>& events) {
  test_generator generator(m_currency);
  Block first;
  generator.constructBlock(first, alice, 1338224400);
  events.push_back(first);

  AccountBase account;
  account.generate();
  events.push_back(account);

  events.push_back(callback_entry{"verify_1"});
  return true;
}

bool one_block::verify_1(core& c, size_t /*eventIndex*/, const std::vector<chain_event>& events) {
  // Guards the two fixed indexes below; an event of another type at either place makes boost::get
  // throw as well.
  if (events.size() < 2) {
    throw std::invalid_argument("one_block::verify_1 needs the block and the account events");
  }
  alice = boost::get<AccountBase>(events[1]);

  std::list<Block> blocks;
  // Asking for up to 100 blocks where one is expected lets a surplus block show up in the size
  // check.
  bool r = c.get_blocks(0, 100, blocks);
  CHECK_TEST_CONDITION(r);
  CHECK_TEST_CONDITION(blocks.size() == 1);
  CHECK_TEST_CONDITION(c.get_blockchain_total_transactions() == 1);
  CHECK_TEST_CONDITION(blocks.back() == boost::get<Quorvel::Block>(events[0]));
  return true;
}

gen_simple_chain_001::gen_simple_chain_001() {
  REGISTER_CALLBACK_METHOD(gen_simple_chain_001, verify_callback_1);
  REGISTER_CALLBACK_METHOD(gen_simple_chain_001, verify_callback_2);
}

namespace {

// `count` empty blocks, the first on `from`; returns the top (`from` when count is 0).
Block appendStretch(test_generator& generator, std::vector<chain_event>& events, const Block& from,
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

bool gen_simple_chain_001::generate(std::vector<chain_event>& events) {
  const size_t unlockWindow = m_currency.minedMoneyUnlockWindow();
  const uint64_t fee = m_currency.minimumFee();

  AccountBase miner;
  miner.generate();
  AccountBase receiver;
  receiver.generate();
  test_generator generator(m_currency);
  const std::list<Transaction> none;

  Block blockA, blockB1, sideBlock, blockB2;
  generator.constructBlock(blockA, miner, 1338224400);
  events.push_back(blockA);
  generator.constructBlock(blockB1, blockA, miner, none);
  events.push_back(blockB1);
  // Shares its parent blockA with blockB1, so the chain forks here; blockB2 then extends blockB1,
  // making that branch the longer one, two blocks to one.
  generator.constructBlock(sideBlock, blockA, miner, none);
  events.push_back(sideBlock);
  generator.constructBlock(blockB2, blockB1, miner, none);
  events.push_back(blockB2);

  {
    std::vector<Block> chain;
    tx_by_hash mtx;
    // Event 3 is blockB2, so the chain collected is the one ending there; an event inserted before
    // it would shift this index.
    find_block_chain(events, chain, mtx, get_block_hash(boost::get<Block>(events[3])));
    std::cout << "BALANCE = " << get_balance(miner, chain, mtx) << std::endl;
  }

  // Each group of transfers is paid from the chain ending at `head` and carried by a
  // block on top of the stretch that follows `head`.
  auto transfers = [&](const Block& head, std::initializer_list<uint64_t> amounts) {
    // The stretch puts unlockWindow blocks between head and the carrier. A group of three
    // transfers thus adds unlockWindow + 4 events: the stretch, three transactions and the
    // carrier.
    const Block top = appendStretch(generator, events, head, miner, unlockWindow);
    std::list<Transaction> txs;
    for (uint64_t amount : amounts) {
      Transaction tx;
      construct_tx_to_key(m_logger, events, tx, head, miner, receiver, amount, fee, 0);
      // Pushed before the next transfer is built, so construct_tx_to_key is handed the group's
      // earlier transactions, and before the carrier that includes it.
      events.push_back(tx);
      txs.push_back(tx);
    }
    Block carrier;
    generator.constructBlock(carrier, top, miner, txs);
    events.push_back(carrier);
    return carrier;
  };

  // Each group starts from the previous carrier, which keeps all four on one chain.
  const Block blockB3 = transfers(blockB2, {1000000, 2000000, 4000000});
  const Block blockB4 = transfers(blockB3, {50000000});
  const Block blockB5 = transfers(blockB4, {50000000});
  transfers(blockB5, {50000000});

  events.push_back(callback_entry{"verify_callback_1"});
  return true;
}

bool gen_simple_chain_001::verify_callback_1(core&, size_t, const std::vector<chain_event>&) {
  return true;
}

bool gen_simple_chain_001::verify_callback_2(core&, size_t, const std::vector<chain_event>&) {
  return true;
}
