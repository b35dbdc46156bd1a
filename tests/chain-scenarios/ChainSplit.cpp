/*
 * Scripts one run as a list of blocks, transfers and callback names, then checks a core's state at
 * each callback. generate appends the events in a fixed order, and the checks name blocks by their
 * positions in that list, so an event inserted or moved in generate shifts the later positions the
 * checks rely on. The six split checks pass their expected height, alternative count and top event
 * to checkSplitState, while the two pool checks only count pending transactions.
 */
#include "chain-scenarios/ChainSplit.h"

#include <list>
#include <map>
#include <string>

#include "chain-scenarios/ChainHelpers.h"
#include "chain-scenarios/FailureLines.h"
#include "core/Core.h"
#include "scenario-driver/BlockFactory.h"

using namespace Quorvel;

// The callback events in generate carry these method names as plain strings, so a renamed or added
// check has to change in both places.
gen_simple_chain_split_1::gen_simple_chain_split_1() {
  REGISTER_CALLBACK_METHOD(gen_simple_chain_split_1, check_split_not_switched);
  REGISTER_CALLBACK_METHOD(gen_simple_chain_split_1, check_split_not_switched2);
  REGISTER_CALLBACK_METHOD(gen_simple_chain_split_1, check_split_switched);
  REGISTER_CALLBACK_METHOD(gen_simple_chain_split_1, check_split_not_switched_back);
  REGISTER_CALLBACK_METHOD(gen_simple_chain_split_1, check_split_switched_back_1);
  REGISTER_CALLBACK_METHOD(gen_simple_chain_split_1, check_split_switched_back_2);
  REGISTER_CALLBACK_METHOD(gen_simple_chain_split_1, check_mempool_1);
  REGISTER_CALLBACK_METHOD(gen_simple_chain_split_1, check_mempool_2);
}

// The numbers beside the calls below are event positions, not heights. Callbacks take positions
// too: the one at 11 makes the next block event 12. Positions are fixed up to the callback at 29;
// later ones depend on the unlock window.
bool gen_simple_chain_split_1::generate(std::vector<chain_event>& events) const {
  AccountBase miner;
  miner.generate();
  test_generator generator(m_currency);

  // Blocks by the event index they are appended at.
  std::map<size_t, Block> blocks;
  // The key is the vector's size before the append, which is the position the block then gets and
  // the value returned. A parent position that holds no block, such as 11, makes blocks.at throw
  // std::out_of_range.
  auto addBlock = [&](size_t parentEvent, const std::list<Transaction>& txs) {
    Block block;
    generator.constructBlock(block, blocks.at(parentEvent), miner, txs);
    blocks[events.size()] = block;
    events.push_back(block);
    return events.size() - 1;
  };
  // Each new block becomes the parent of the next. The top one's position is returned, or the
  // parent's own when count is 0.
  auto addEmptyBlocks = [&](size_t parentEvent, size_t count) {
    size_t top = parentEvent;
    for (size_t i = 0; i < count; ++i) {
      top = addBlock(top, std::list<Transaction>());
    }
    return top;
  };
  auto addCallback = [&](const char* name) { events.push_back(callback_entry{name}); };

  Block first;
  generator.constructBlock(first, miner, 1338224400);
  blocks[0] = first;
  events.push_back(first);

  addEmptyBlocks(0, 8);  // 1..8, the first branch
  addEmptyBlocks(5, 2);  // 9, 10: the second branch starts on block 5
  addCallback("check_split_not_switched");
  // Blocks 0 to 5 are shared, so this branch now has 6 + 3 = 9 blocks, as many as the first branch
  // with 0 to 8.
  addBlock(10, {});  // 12
  addCallback("check_split_not_switched2");
  addBlock(12, {});  // 14
  addCallback("check_split_switched");
  addEmptyBlocks(14, 4);  // 16..19
  // The second branch stands at 10 + 4 = 14 blocks, and five more on block 8 bring the first to 9
  // + 5 = 14, level again.
  addEmptyBlocks(8, 5);   // 20..24: the first branch resumes
  addCallback("check_split_not_switched_back");
  addBlock(24, {});  // 26
  addCallback("check_split_switched_back_1");
  addBlock(26, {});  // 28
  addCallback("check_split_switched_back_2");

  // The transfers below draw on the chain ending at event 28. This stretch puts a full unlock
  // window of blocks above it, so even the newest mined output they may spend has that depth.
  const size_t stretchTop = addEmptyBlocks(28, m_currency.minedMoneyUnlockWindow());
  AccountBase receiver;
  receiver.generate();
  std::list<Transaction> carried;
  for (uint64_t amount : std::initializer_list<uint64_t>{10000000, 20000000, 30000000}) {
    Transaction tx;
    construct_tx_to_key(m_logger, events, tx, blocks.at(28), miner, receiver, amount, m_currency.minimumFee(),
                        0);
    // Appending each transfer before building the next matters: source selection counts every
    // transaction event as a spender, so the next one picks other outputs and the three do not
    // conflict.
    events.push_back(tx);
    // Only the first transfer, of 10000000, goes into the final block; the other two stay pending.
    if (carried.empty()) {
      carried.push_back(tx);
    }
  }
  addCallback("check_mempool_1");
  addBlock(stretchTop, carried);
  addCallback("check_mempool_2");
  return true;
}

namespace {

// One state of the split: the main chain holds `height` blocks, each with only its base
// transaction, its top is the block of event `tailEvent`, and `alternatives` blocks are
// kept beside it. `heightEquals` is the operator text of the height condition.
bool checkSplitState(core& c, const std::vector<chain_event>& events, const std::string& callback,
                     uint32_t height, size_t alternatives, size_t tailEvent,
                     const char* heightEquals = " == ") {
  const std::string context = "gen_simple_chain_split_1::" + callback;
  auto fail = [&context](const std::string& condition) {
    ScenarioChecks::printFailureLine(ScenarioChecks::conditionLine(context, condition));
    return false;
  };
  const std::string count = std::to_string(height);
  if (c.get_current_blockchain_height() != height) {
    return fail("c.get_current_blockchain_height()" + std::string(heightEquals) + count);
  }
  if (c.get_blockchain_total_transactions() != height) {
    return fail("c.get_blockchain_total_transactions() == " + count);
  }
  const std::string tailCondition = "c.get_tail_id() == get_block_hash(boost::get<Quorvel::Block>(events[" +
                                    std::to_string(tailEvent) + "]))";
  // The position is tested before the element is read, and the type before boost::get, which would
  // throw on an event of another type instead of giving a failure line.
  if (tailEvent >= events.size() || events[tailEvent].which() != 0) {
    // Not a block there: the vector was not made by this scenario's generate.
    return fail(tailCondition);
  }
  if (!(c.get_tail_id() == get_block_hash(boost::get<Block>(events[tailEvent])))) {
    return fail(tailCondition);
  }
  if (c.get_alternative_blocks_count() != alternatives) {
    return fail("c.get_alternative_blocks_count() == " + std::to_string(alternatives));
  }
  return true;
}

}  // namespace

bool gen_simple_chain_split_1::check_split_not_switched(core& c, size_t,
                                                        const std::vector<chain_event>& events) {
  // The main chain is events 0 to 8, nine blocks; the alternatives are 9 and 10.
  return checkSplitState(c, events, "check_split_not_switched", 9, 2, 8);
}

bool gen_simple_chain_split_1::check_split_not_switched2(core& c, size_t,
                                                         const std::vector<chain_event>& events) {
  return checkSplitState(c, events, "check_split_not_switched2", 9, 3, 8);
}

bool gen_simple_chain_split_1::check_split_switched(core& c, size_t, const std::vector<chain_event>& events) {
  // After the switch the alternatives are the first branch's own blocks 6, 7 and 8, so the count
  // stays 3 although the chains traded places.
  return checkSplitState(c, events, "check_split_switched", 10, 3, 14);
}

bool gen_simple_chain_split_1::check_split_not_switched_back(core& c, size_t,
                                                             const std::vector<chain_event>& events) {
  // Alternatives are 6 to 8 and 20 to 24, 3 + 5 = 8.
  return checkSplitState(c, events, "check_split_not_switched_back", 14, 8, 19);
}

// The count is 8 again but for other blocks: 9, 10, 12, 14 and 16 to 19, the second branch's own.
bool gen_simple_chain_split_1::check_split_switched_back_1(core& c, size_t,
                                                           const std::vector<chain_event>& events) {
  // This check's height condition is written without a blank before "==".
  return checkSplitState(c, events, "check_split_switched_back_1", 15, 8, 26, "== ");
}

bool gen_simple_chain_split_1::check_split_switched_back_2(core& c, size_t,
                                                           const std::vector<chain_event>& events) {
  return checkSplitState(c, events, "check_split_switched_back_2", 16, 8, 28);
}

bool gen_simple_chain_split_1::check_mempool_1(core& c, size_t, const std::vector<chain_event>&) {
  CHECK_TEST_CONDITION(c.get_pool_transactions_count() == 3);
  return true;
}

bool gen_simple_chain_split_1::check_mempool_2(core& c, size_t, const std::vector<chain_event>&) {
  CHECK_TEST_CONDITION(c.get_pool_transactions_count() == 2);
  return true;
}
