#pragma once

// Integer overflow scenarios: the core must refuse chain data whose amounts balance only
// when 64-bit sums wrap around 2^64.
//
//   gen_uint_overflow_1: two blocks whose miner transactions split the reward into
//     2^64 - 1 and the reward + 1; transfers of 2^64 - 1; transfers whose fee is
//     2^64 - 1 - 1000000.
//   gen_uint_overflow_2: a transaction whose outputs (2^64 - 1, 2^64 - 2, input + 3 - fee)
//     add up to its input less the fee only modulo 2^64; then one spending the two huge
//     outputs, whose input sum wraps.
//
// gen_uint_overflow_base supplies the callback "mark_last_valid_block" and both
// verification-context hooks: every block and transaction up to the event before that
// callback entry must be accepted, every one after it refused (a block may instead be set
// aside as an orphan). No callback questions the core.

#include <cstddef>
#include <vector>

#include "chain-scenarios/TestChainUnitBase.h"
#include "core/VerificationContext.h"

class gen_uint_overflow_base : public test_chain_unit_base {
public:
  gen_uint_overflow_base();

  // After the pool's verdict: refused (not taken, verificationFailed) past the last
  // accepted index, taken and not failed up to it.
  bool check_tx_verification_context(const Quorvel::tx_verification_context& tvc, bool tx_added,
                                     size_t event_idx, const Quorvel::Transaction& tx);
  // Past the last accepted index: failed or orphaned; up to it: not failed.
  bool check_block_verification_context(const Quorvel::block_verification_context& bvc, size_t event_idx,
                                        const Quorvel::Block& block);

  // The last accepted index := the index of the event before the callback entry.
  bool mark_last_valid_block(Quorvel::core& c, size_t ev_index, const std::vector<chain_event>& events);

private:
  // All ones until the callback runs: nothing counts as after it.
  size_t m_last_accepted_index;
};

class gen_uint_overflow_1 : public gen_uint_overflow_base {
public:
  // False when a hand-made miner transaction or block cannot be built.
  bool generate(std::vector<chain_event>& events) const;
};

class gen_uint_overflow_2 : public gen_uint_overflow_base {
public:
  // False when the first block pays no output above the fee or a transaction cannot be
  // built.
  bool generate(std::vector<chain_event>& events) const;
};
