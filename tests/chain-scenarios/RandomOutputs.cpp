/*
 * Lays out a chain with one coin-sized output in each of a window's worth of blocks, then queries
 * the core for random outputs of that amount at two heights. generate() queues the two callbacks
 * by name; on replay each sends its queries through request() and checks the answer's shape and
 * count. The filler blocks between the transfers and the callbacks decide how many outputs are
 * unlocked, so the block counts in generate() and the expected counts in the checks have to change
 * together.
 */
#include "chain-scenarios/RandomOutputs.h"

#include <string>

#include "chain-scenarios/ChainHelpers.h"
#include "chain-scenarios/FailureLines.h"
#include "chain-scenarios/TestGenerator.h"
#include "chain-scenarios/TransactionBuilder.h"
#include "chain/QuorvelConfig.h"
#include "core/Core.h"

using namespace Quorvel;

namespace {

const uint64_t COIN = parameters::COIN;

}  // namespace

GetRandomOutputs::GetRandomOutputs() {
  REGISTER_CALLBACK_METHOD(GetRandomOutputs, checkHalfUnlocked);
  REGISTER_CALLBACK_METHOD(GetRandomOutputs, checkFullyUnlocked);
}

bool GetRandomOutputs::generate(std::vector<chain_event>& events) const {
  const size_t unlockWindow = m_currency.minedMoneyUnlockWindow();
  // The stretch before the first check is unlockWindow / 2 - 1 blocks long.
  if (unlockWindow < 2) {
    ScenarioChecks::printFailureLine("GetRandomOutputs needs an unlock window of at least 2 blocks, not " +
                                     std::to_string(unlockWindow));
    return false;
  }

  TestGenerator generator(m_currency, events);
  // Mined money must pass the unlock window before it can be spent, so these blocks come before
  // the first transfer.
  generator.generateBlocks(unlockWindow, BLOCK_MAJOR_VERSION_1);

  for (size_t i = 0; i < unlockWindow; ++i) {
    std::vector<TransactionSourceEntry> sources;
    std::vector<TransactionDestinationEntry> destinations;
    fill_tx_sources_and_destinations(events, generator.topBlock, generator.rewardAccount,
                                     generator.rewardAccount, COIN, m_currency.minimumFee(), 0, sources,
                                     destinations);
    TransactionBuilder builder(m_currency, 0);
    builder.setInput(sources, generator.rewardAccount.getAccountKeys());
    builder.setOutput(destinations);
    const Transaction tx = builder.build();
    events.push_back(tx);
    generator.makeNextBlock(tx);
  }

  // With a window of 10, 4 blocks are added here, which puts the ten coin outputs 4 to 13 blocks
  // below the top; the five at depth 9 or more are the ones expected to be unlocked. The 5 blocks
  // added before the second check move them to depths 9 to 18, so the whole set qualifies.
  generator.generateBlocks(unlockWindow / 2 - 1, BLOCK_MAJOR_VERSION_1);
  generator.addCallback("checkHalfUnlocked");
  // The rest of the window: unlockWindow / 2 blocks, one more for an odd window, so
  // that every coin output is unlocked at the second check.
  generator.generateBlocks(unlockWindow - unlockWindow / 2, BLOCK_MAJOR_VERSION_1);
  generator.addCallback("checkFullyUnlocked");
  return true;
}

bool GetRandomOutputs::request(core& c, uint64_t amount, size_t count,
                               COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_response& resp) {
  COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_request req;
  req.amounts.push_back(amount);
  req.outs_count = count;
  // The checks reuse one response for several queries; the reset keeps an earlier answer from
  // passing for a new one.
  resp = COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_response();
  return c.get_random_outs_for_amounts(req, resp);
}

// The condition's source text becomes part of the message, as in "Condition resp.outs.size() == 1
// failed", and a failure returns false from the calling check.
#define RANDOM_OUTPUTS_CHECK(cond) CHECK_AND_FAIL_WITH(cond, "Condition " #cond " failed")

bool GetRandomOutputs::checkHalfUnlocked(core& c, size_t /*ev_index*/,
                                         const std::vector<chain_event>& /*events*/) {
  const size_t unlocked = m_currency.minedMoneyUnlockWindow() / 2;
  const uint64_t amount = COIN;
  COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_response resp;

  // Asking for no outputs must still give an entry for the amount, with an empty list.
  RANDOM_OUTPUTS_CHECK(request(c, amount, 0, resp));
  RANDOM_OUTPUTS_CHECK(resp.outs.size() == 1);
  RANDOM_OUTPUTS_CHECK(resp.outs[0].amount == amount);
  RANDOM_OUTPUTS_CHECK(resp.outs[0].outs.size() == 0);

  RANDOM_OUTPUTS_CHECK(request(c, amount, unlocked, resp));
  RANDOM_OUTPUTS_CHECK(resp.outs.size() == 1);
  RANDOM_OUTPUTS_CHECK(resp.outs[0].amount == amount);
  RANDOM_OUTPUTS_CHECK(resp.outs[0].outs.size() == unlocked);

  // With a window of 10 this asks for 10 outputs while ten exist and five are unlocked. Getting
  // five back shows that locked outputs are not used to fill the request.
  RANDOM_OUTPUTS_CHECK(request(c, amount, unlocked * 2, resp));
  RANDOM_OUTPUTS_CHECK(resp.outs.size() == 1);
  RANDOM_OUTPUTS_CHECK(resp.outs[0].amount == amount);
  RANDOM_OUTPUTS_CHECK(resp.outs[0].outs.size() == unlocked);
  return true;
}

bool GetRandomOutputs::checkFullyUnlocked(core& c, size_t /*ev_index*/,
                                          const std::vector<chain_event>& /*events*/) {
  const size_t unlocked = m_currency.minedMoneyUnlockWindow();
  const uint64_t amount = COIN;
  COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_response resp;

  RANDOM_OUTPUTS_CHECK(request(c, amount, unlocked, resp));
  RANDOM_OUTPUTS_CHECK(resp.outs.size() == 1);
  RANDOM_OUTPUTS_CHECK(resp.outs[0].amount == amount);
  RANDOM_OUTPUTS_CHECK(resp.outs[0].outs.size() == unlocked);

  // Twice as many as were ever paid out by the transfers: the answer must stop at the unlocked
  // ones, without repeats to make up the number.
  RANDOM_OUTPUTS_CHECK(request(c, amount, unlocked * 2, resp));
  RANDOM_OUTPUTS_CHECK(resp.outs.size() == 1);
  RANDOM_OUTPUTS_CHECK(resp.outs[0].amount == amount);
  RANDOM_OUTPUTS_CHECK(resp.outs[0].outs.size() == unlocked);
  return true;
}
