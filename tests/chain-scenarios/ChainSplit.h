#pragma once

// gen_simple_chain_split_1: a second branch grows from the sixth block, draws level with
// the main chain without taking over, overtakes it by one block and becomes the main
// chain; then the first branch grows again, draws level, overtakes and takes over once
// more. Callbacks between the blocks check height, transaction count, top block and the
// number of alternative blocks; a last part checks the pool before and after a block
// carrying one of three transfers.

#include <cstddef>
#include <vector>

#include "chain-scenarios/TestChainUnitBase.h"

class gen_simple_chain_split_1 : public test_chain_unit_base {
public:
  gen_simple_chain_split_1();

  bool generate(std::vector<chain_event>& events) const;
  bool check_split_not_switched(Quorvel::core& c, size_t eventIndex, const std::vector<chain_event>& events);
  bool check_split_not_switched2(Quorvel::core& c, size_t eventIndex, const std::vector<chain_event>& events);
  bool check_split_switched(Quorvel::core& c, size_t eventIndex, const std::vector<chain_event>& events);
  bool check_split_not_switched_back(Quorvel::core& c, size_t eventIndex,
                                     const std::vector<chain_event>& events);
  bool check_split_switched_back_1(Quorvel::core& c, size_t eventIndex,
                                   const std::vector<chain_event>& events);
  bool check_split_switched_back_2(Quorvel::core& c, size_t eventIndex,
                                   const std::vector<chain_event>& events);
  bool check_mempool_1(Quorvel::core& c, size_t eventIndex, const std::vector<chain_event>& events);
  bool check_mempool_2(Quorvel::core& c, size_t eventIndex, const std::vector<chain_event>& events);
};
