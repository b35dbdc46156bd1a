#pragma once

// GetRandomOutputs: the core's random-output query against the unlock rule of mined
// money. The miner pays itself one output of exactly one coin in each of UW blocks (UW =
// minedMoneyUnlockWindow()); the core is asked for outputs of that amount when half of
// them are past the unlock window ("checkHalfUnlocked") and when all are
// ("checkFullyUnlocked"): one entry for the amount, as many outputs as asked or as are
// unlocked, whichever is fewer.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "chain-scenarios/TestChainUnitBase.h"
#include "core/CoreRpcTypes.h"

class GetRandomOutputs : public test_chain_unit_base {
public:
  GetRandomOutputs();

  // False, with a line saying so, when the unlock window is below 2: the stretch before
  // the first check, UW / 2 - 1 blocks, would have a negative length.
  bool generate(std::vector<chain_event>& events) const;

  bool checkHalfUnlocked(Quorvel::core& c, size_t ev_index, const std::vector<chain_event>& events);
  bool checkFullyUnlocked(Quorvel::core& c, size_t ev_index, const std::vector<chain_event>& events);

  // The core's answer for `count` outputs of `amount`; `resp` is emptied first.
  bool request(Quorvel::core& c, uint64_t amount, size_t count,
               Quorvel::COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_response& resp);
};
