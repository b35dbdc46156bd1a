/*
 * Builds a history in which miners vote for block major version 2 and the chain then switches to
 * it, and checks at each stage which blocks the core takes. generate() grows one main line and
 * hangs test blocks off its current tip; the main line continues from that tip, not from the test
 * blocks. During the replay, markInvalidBlock records which event must be refused and
 * check_block_verification_context compares the core's verdict with it. A marker must therefore
 * stand directly before its block.
 */
#include "chain-scenarios/Upgrade.h"

#include <list>
#include <string>

#include "chain-scenarios/ChainHelpers.h"
#include "chain-scenarios/FailureLines.h"
#include "chain-scenarios/TestGenerator.h"
#include "chain-scenarios/TransactionBuilder.h"
#include "core/Core.h"
#include "scenario-driver/BlockFactory.h"

using namespace Quorvel;

namespace {

// The versions the checks name; major 1 and minor 0 come with the chain's own constants.
const uint8_t BLOCK_MINOR_VERSION_1 = 1;
const uint8_t BLOCK_MAJOR_VERSION_2 = 2;

// `count` empty blocks of one version on `parent`, each appended. On a factory failure
// `last` is left as it was.
bool makeBlocks(std::vector<chain_event>& events, test_generator& generator, Block& last, const Block& parent,
                const AccountBase& miner, size_t count, uint8_t majorVersion, uint8_t minorVersion) {
  // A working copy, so `last` is written only on success; with a count of 0 it ends up equal to
  // `parent`. Blocks appended before a failure stay in the vector.
  Block prev = parent;
  for (size_t i = 0; i < count; ++i) {
    Block block;
    if (!generator.constructBlockManually(
            block, prev, miner, test_generator::bf_major_ver | test_generator::bf_minor_ver, majorVersion,
            minorVersion, 0, Crypto::Hash(), 1, Transaction(), std::vector<Crypto::Hash>(), 0, 0)) {
      return false;
    }
    prev = block;
    events.push_back(block);
  }
  last = prev;
  return true;
}

}  // namespace

gen_upgrade::gen_upgrade() : m_refusedBlockIndex(0) {
  CurrencyBuilder builder(m_logger);
  builder.upperLimitParameter(9223372036854775807ULL);
  // The largest 64-bit value, a height this scenario cannot come near, which leaves the switch to
  // the votes cast in generate().
  builder.upgradeHeight(UINT64_MAX);
  // CurrencyBuilder::currency() throws "Failed to initialize currency object" itself.
  m_currency = builder.currency();

  // The names must match the strings pushed as callback entries; a mismatch surfaces only in the
  // replay, when verify() finds no callback. The callbacks hold `this`, so a copy of the scenario
  // would still call into the original object.
  REGISTER_CALLBACK_METHOD(gen_upgrade, markInvalidBlock);
  REGISTER_CALLBACK_METHOD(gen_upgrade, checkBlockTemplateVersionIsV1);
  REGISTER_CALLBACK_METHOD(gen_upgrade, checkBlockTemplateVersionIsV2);
}

bool gen_upgrade::generate(std::vector<chain_event>& events) const {
  const uint64_t threshold = m_currency.upgradeVotingThreshold();
  const uint64_t votingWindow = m_currency.upgradeVotingWindow();
  const uint64_t upgradeWindow = m_currency.upgradeWindow();
  // The percentage rounded up to whole blocks: a threshold of 90 with a window of 10 gives (900 +
  // 99) / 100 = 9 votes, and a window of 11 gives 1089 / 100 = 10.
  const uint64_t votes = (threshold * votingWindow + 99) / 100;
  // The runs below count W - 1 - V and U - 1 blocks: a vote that cannot complete inside one
  // window (or an empty window) would wrap them round to about 2^64 blocks.
  if (votingWindow == 0 || votes > votingWindow - 1) {
    ScenarioChecks::printFailureLine("[gen_upgrade::generate] failed: " + std::to_string(votes) +
                                     " voting blocks do not fit before the end of a voting window of " +
                                     std::to_string(votingWindow) + " blocks");
    return false;
  }
  if (upgradeWindow == 0) {
    ScenarioChecks::printFailureLine("[gen_upgrade::generate] failed: the upgrade window is empty");
    return false;
  }

  AccountBase miner;
  miner.generate();
  test_generator generator(m_currency);

  Block blk0;
  generator.constructBlock(blk0, miner, 1338224400);
  events.push_back(blk0);

  Block blk1;
  // Minor version 1 is the vote. These blocks take heights 1 to V, where V is the number of votes,
  // since blk0 holds height 0.
  if (!makeBlocks(events, generator, blk1, blk0, miner, votes, BLOCK_MAJOR_VERSION_1,
                  BLOCK_MINOR_VERSION_1)) {
    return false;
  }
  if (!checkBeforeUpgrade(events, generator, blk1, miner)) {
    return false;
  }

  Block blk2;
  // Fills up to height W - 1 without voting, so that blk0 and the two runs together make W blocks,
  // exactly one voting window. With W = 10 and 9 votes the run is empty and blk2 equals blk1.
  if (!makeBlocks(events, generator, blk2, blk1, miner, votingWindow - 1 - votes, BLOCK_MAJOR_VERSION_1,
                  BLOCK_MINOR_VERSION_0)) {
    return false;
  }
  if (!checkBeforeUpgrade(events, generator, blk2, miner)) {
    return false;
  }

  Block blk3;
  // Stops one block short of the end of the upgrade window, at height W + U - 2, where major
  // version 2 must still be refused.
  if (!makeBlocks(events, generator, blk3, blk2, miner, upgradeWindow - 1, BLOCK_MAJOR_VERSION_1,
                  BLOCK_MINOR_VERSION_0)) {
    return false;
  }
  if (!checkBeforeUpgrade(events, generator, blk3, miner)) {
    return false;
  }

  Block blk4;
  // The last block of major version 1, at height W + U - 1. Checks on top of it expect the new
  // version.
  if (!makeBlocks(events, generator, blk4, blk3, miner, 1, BLOCK_MAJOR_VERSION_1, BLOCK_MINOR_VERSION_0)) {
    return false;
  }

  // The block makers in makeBlockTxV1 and makeBlockTxV2 copy this factory, defaults included, so
  // the blocks they make from here on have to carry the new version.
  generator.defaultMajorVersion = BLOCK_MAJOR_VERSION_2;
  generator.defaultMinorVersion = BLOCK_MINOR_VERSION_0;

  if (!checkAfterUpgrade(events, generator, blk4, miner)) {
    return false;
  }

  Block blk5;
  // Three blocks on blk4 outgrow the single test blocks just placed there, and the same checks are
  // repeated further into the new version.
  if (!makeBlocks(events, generator, blk5, blk4, miner, 3, BLOCK_MAJOR_VERSION_2, BLOCK_MINOR_VERSION_0)) {
    return false;
  }
  return checkAfterUpgrade(events, generator, blk5, miner);
}

bool gen_upgrade::makeBlockTxV1(std::vector<chain_event>& events, test_generator& generator, Block& last,
                                const Block& parent, const AccountBase& miner, const AccountBase& to) const {
  // A copy of the factory pays the block to an account of its own; the scenario's
  // factory never learns of this block.
  TestGenerator blockMaker(generator, miner, parent, events);

  std::vector<TransactionSourceEntry> sources;
  std::vector<TransactionDestinationEntry> destinations;
  fill_tx_sources_and_destinations(events, parent, miner, to, m_currency.depositMinAmount(),
                                   m_currency.minimumFee(), 0, sources, destinations);

  TransactionBuilder builder(m_currency, 0);
  builder.setInput(sources, miner.getAccountKeys());
  builder.setOutput(destinations);
  // One output of exactly the amount: everything else the inputs carry is the fee.
  builder.m_keyDestinations.clear();
  TransactionDestinationEntry payment;
  fill_tx_destination(payment, to, m_currency.depositMinAmount());
  builder.addOutput(payment);
  builder.setVersion(TRANSACTION_VERSION_1);
  const Transaction tx = builder.build();

  events.push_back(tx);
  // The transaction event goes first, so the core has met the transaction by the time the block
  // listing it arrives.
  blockMaker.makeNextBlock(tx);
  last = blockMaker.topBlock;
  return true;
}

// Puts a version 2 transaction with a multisignature output into a block on `parent`. `before`
// tells whether the replay still runs under the old rules, where that block must be refused.
bool gen_upgrade::makeBlockTxV2(std::vector<chain_event>& events, test_generator& generator, Block& last,
                                const Block& parent, const AccountBase& miner, const AccountBase& to,
                                bool before) const {
  TestGenerator blockMaker(generator, miner, parent, events);

  std::vector<TransactionSourceEntry> sources;
  std::vector<TransactionDestinationEntry> destinations;
  fill_tx_sources_and_destinations(events, parent, miner, to, m_currency.depositMinAmount(),
                                   m_currency.minimumFee(), 0, sources, destinations);

  TransactionBuilder builder(m_currency, 0);
  builder.setInput(sources, miner.getAccountKeys());
  builder.setOutput(destinations);
  builder.m_keyDestinations.clear();
  // One key and one required signature, with the smallest amount and term the currency allows for
  // a deposit, so neither value is a reason for refusal.
  builder.addMultisignatureOut(m_currency.depositMinAmount(), {to.getAccountKeys()}, 1,
                               m_currency.depositMinTerm());
  builder.setVersion(TRANSACTION_VERSION_2);
  const Transaction tx = builder.build();

  events.push_back(tx);
  // Placed between transaction and block because the marker points at the next event. Pushed any
  // earlier, it would mark the transaction, and the refusal of the block would count as a failure.
  if (before) {
    events.push_back(callback_entry{"markInvalidBlock"});
  }
  blockMaker.makeNextBlock(tx);
  last = blockMaker.topBlock;
  return true;
}

// Hangs two blocks on `parent` that must both be refused: one with a version 2 transaction and one
// of major version 2. Since neither joins the chain, the template check between them still sees
// `parent` as the tip.
bool gen_upgrade::checkBeforeUpgrade(std::vector<chain_event>& events, test_generator& generator,
                                     const Block& parent, const AccountBase& miner) const {
  Block last;
  makeBlockTxV2(events, generator, last, parent, miner, m_recipientAccount, true);
  events.push_back(callback_entry{"checkBlockTemplateVersionIsV1"});
  // Has to follow the template check: the other way round, the mark would fall on the callback
  // entry instead of the block.
  events.push_back(callback_entry{"markInvalidBlock"});
  return makeBlocks(events, generator, last, parent, miner, 1, BLOCK_MAJOR_VERSION_2, BLOCK_MINOR_VERSION_0);
}

// The reverse of checkBeforeUpgrade: blocks of major version 1 are refused with either minor
// version, while blocks with version 1 and version 2 transactions both pass.
bool gen_upgrade::checkAfterUpgrade(std::vector<chain_event>& events, test_generator& generator,
                                    const Block& parent, const AccountBase& miner) const {
  Block last;
  // Comes before the test blocks, while `parent` is still the tip the template is built on.
  events.push_back(callback_entry{"checkBlockTemplateVersionIsV2"});
  events.push_back(callback_entry{"markInvalidBlock"});
  if (!makeBlocks(events, generator, last, parent, miner, 1, BLOCK_MAJOR_VERSION_1, BLOCK_MINOR_VERSION_0)) {
    return false;
  }
  // This block and the next are siblings on `parent`, unmarked, so the core must accept both.
  // `last` is overwritten each time and not used further.
  makeBlockTxV1(events, generator, last, parent, miner, m_recipientAccount);
  makeBlockTxV2(events, generator, last, parent, miner, m_recipientAccount, false);
  events.push_back(callback_entry{"markInvalidBlock"});
  return makeBlocks(events, generator, last, parent, miner, 1, BLOCK_MAJOR_VERSION_1, BLOCK_MINOR_VERSION_1);
}

bool gen_upgrade::markInvalidBlock(core&, size_t eventIndex, const std::vector<chain_event>&) {
  // A marker at event 41 marks event 42. The result is at least 1, which leaves 0 free to mean
  // that nothing is marked.
  m_refusedBlockIndex = eventIndex + 1;
  return true;
}

bool gen_upgrade::checkBlockTemplateVersionIsV1(core& c, size_t, const std::vector<chain_event>&) {
  // Expects minor version 1, not the 0 of the filler blocks: before the switch, a template made by
  // the core itself carries the vote.
  CHECK_TEST_CONDITION_IN("gen_upgrade::checkBlockTemplateVersionIsV1",
                          checkBlockTemplateVersion(c, BLOCK_MAJOR_VERSION_1, BLOCK_MINOR_VERSION_1));
  return true;
}

bool gen_upgrade::checkBlockTemplateVersionIsV2(core& c, size_t, const std::vector<chain_event>&) {
  CHECK_TEST_CONDITION_IN("gen_upgrade::checkBlockTemplateVersionIsV2",
                          checkBlockTemplateVersion(c, BLOCK_MAJOR_VERSION_2, BLOCK_MINOR_VERSION_0));
  return true;
}

// Asks the core for a template on its current tip, paid to a throwaway account, and compares both
// version numbers. A refused request fails the check too.
bool gen_upgrade::checkBlockTemplateVersion(core& c, uint8_t expectedMajorVersion,
                                            uint8_t expectedMinorVersion) {
  const std::string context = "gen_upgrade::checkBlockTemplateVersion";
  AccountBase account;
  account.generate();

  Block b;
  uint64_t diff = 0;
  uint32_t height = 0;
  CHECK_TEST_CONDITION_IN(
      context, c.get_block_template(b, account.getAccountKeys().address, diff, height, BinaryArray()));
  CHECK_EQ_IN(context, b.majorVersion, expectedMajorVersion);
  CHECK_EQ_IN(context, b.minorVersion, expectedMinorVersion);
  return true;
}

bool gen_upgrade::check_block_verification_context(const block_verification_context& bvc, size_t eventIndex,
                                                   const Block&) {
  // The mark is used up by the block it names, for which a refusal is the passing result. Blocks
  // without a mark must verify, so an unexpected refusal stops the scenario as surely as a missing
  // one.
  if (eventIndex == m_refusedBlockIndex) {
    m_refusedBlockIndex = 0;
    return bvc.verificationFailed;
  }
  return !bvc.verificationFailed;
}
