#pragma once

// Ring signature scenarios: the core must accept transfers whose key inputs are signed
// with rings over other people's outputs of the same amount, and exactly the expected
// amounts must move. Every event is valid (no verification-context hooks); two callbacks,
// "check_balances_1" before the spend and "check_balances_2" after it, compare balances
// computed from the events along the chain the core reports.
//
//   gen_ring_signature_1: bob receives seven uneven transfers (thirteen go out in one
//     block, six to two other accounts so the rings have members), then pays all but one
//     coin to alice with 2 decoys per input.
//   gen_ring_signature_2: bob receives four equal transfers and pays all of it, less the
//     fee, to alice with 3 decoys per input.
//   gen_ring_signature_big: m_accounts_count accounts are funded with m_tx_amount plus
//     1..N fee-sized extras, then the first pays alice with N - 1 decoys (rings of N).
//     Prints one progress line "k: <balance>" per funded account while generating.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "chain-scenarios/ChainHelpers.h"
#include "chain-scenarios/TestChainUnitBase.h"

class gen_ring_signature_1 : public test_chain_unit_base {
public:
  gen_ring_signature_1();

  bool generate(std::vector<chain_event>& events) const;

  bool check_balances_1(Quorvel::core& c, size_t eventIndex, const std::vector<chain_event>& events);
  bool check_balances_2(Quorvel::core& c, size_t eventIndex, const std::vector<chain_event>& events);

private:
  Quorvel::AccountBase m_bob_account;
  Quorvel::AccountBase m_alice_account;
};

class gen_ring_signature_2 : public test_chain_unit_base {
public:
  gen_ring_signature_2();

  bool generate(std::vector<chain_event>& events) const;

  bool check_balances_1(Quorvel::core& c, size_t eventIndex, const std::vector<chain_event>& events);
  bool check_balances_2(Quorvel::core& c, size_t eventIndex, const std::vector<chain_event>& events);

private:
  Quorvel::AccountBase m_bob_account;
  Quorvel::AccountBase m_alice_account;
};

class gen_ring_signature_big : public test_chain_unit_base {
public:
  gen_ring_signature_big();

  // False, with the line "failed to call find_block_chain", when a funding block cannot
  // be traced back to the first block.
  bool generate(std::vector<chain_event>& events) const;

  bool check_balances_1(Quorvel::core& c, size_t eventIndex, const std::vector<chain_event>& events);
  bool check_balances_2(Quorvel::core& c, size_t eventIndex, const std::vector<chain_event>& events);

protected:
  // Protected so tests can run the same scenario with fewer accounts.
  size_t m_accounts_count;
  uint64_t m_tx_amount;

private:
  Quorvel::AccountBase m_bob_account;
  Quorvel::AccountBase m_alice_account;
};
