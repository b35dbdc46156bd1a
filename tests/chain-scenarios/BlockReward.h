#pragma once

// gen_block_reward: a chain around the size-dependent block reward. Runs of blocks as
// large as the factory makes them must be accepted; two such blocks whose size follows
// the median of one block more or one block fewer than the reward window must be refused.
// "check_block_rewards" then reads eight marked blocks from the event vector and checks
// what their base transactions pay: 10000 for a block without transactions, 10000 plus the
// fees with transactions, the fees alone for a block of exactly twice the median size.
//
// With this system's currency (a base reward far above 10000, which other scenarios and
// the unit checks need) the reward check cannot hold: the scenario is played as an
// expected failure at its first reward comparison.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "chain-scenarios/TestChainUnitBase.h"
#include "core/VerificationContext.h"

// The sum of the transaction's output amounts, modulo 2^64; 0 without outputs.
uint64_t get_tx_out_amount(const Quorvel::Transaction& tx);

class gen_block_reward : public test_chain_unit_base {
public:
  gen_block_reward();

  bool generate(std::vector<chain_event>& events) const;

  // The event right after this entry is the block the core must refuse.
  bool mark_invalid_block(Quorvel::core& c, size_t eventIndex, const std::vector<chain_event>& events);
  // The event right before this entry is a block whose reward is checked.
  bool mark_checked_block(Quorvel::core& c, size_t eventIndex, const std::vector<chain_event>& events);
  // REQUIRES: eight marked blocks. Stops at the first reward that differs, with a line.
  bool check_block_rewards(Quorvel::core& c, size_t eventIndex, const std::vector<chain_event>& events);

  // The marked block must be refused (and disarms the mark), every other one accepted.
  bool check_block_verification_context(const Quorvel::block_verification_context& bvc, size_t eventIndex,
                                        const Quorvel::Block& block);

private:
  size_t m_rejected_block_index;
  std::vector<size_t> m_reward_block_indexes;
};
