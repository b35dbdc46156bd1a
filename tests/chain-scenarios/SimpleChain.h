#pragma once

// The two smallest scenarios: one block checked against the core, and a chain with a side
// block, unlock-window stretches and six transfers that the core must accept throughout.

#include <vector>

#include "chain-scenarios/TestChainUnitBase.h"

class one_block : public test_chain_unit_base {
public:
  one_block();

  // The first block (mined by the never-generated account member), a fresh account and
  // the callback entry "verify_1".
  bool generate(std::vector<chain_event>& events);
  // The core holds exactly event 0's block and its base transaction.
  bool verify_1(Quorvel::core& c, size_t eventIndex, const std::vector<chain_event>& events);

private:
  Quorvel::AccountBase alice;
};

class gen_simple_chain_001 : public test_chain_unit_base {
public:
  gen_simple_chain_001();

  // Prints "BALANCE = <miner's balance over A, B1, B2>" while generating.
  bool generate(std::vector<chain_event>& events);
  bool verify_callback_1(Quorvel::core& c, size_t eventIndex, const std::vector<chain_event>& events);
  bool verify_callback_2(Quorvel::core& c, size_t eventIndex, const std::vector<chain_event>& events);
};
