#pragma once

// gen_chain_switch_1: two branches of the same transfers, split differently between their
// blocks, grow from one block; one transfer sits only in the first branch and one only in
// the second. While the branches are equally long the core keeps the first; one more block
// on the second makes it switch. At both points the main chain, the alternative blocks,
// four receivers' balances and the one transaction left in the pool are checked.

#include <cstddef>
#include <list>
#include <vector>

#include "chain-scenarios/TestChainUnitBase.h"

class gen_chain_switch_1 : public test_chain_unit_base {
public:
  gen_chain_switch_1();

  bool generate(std::vector<chain_event>& events) const;
  // Saves the main chain and the pool for the second check.
  bool check_split_not_switched(Quorvel::core& c, size_t eventIndex, const std::vector<chain_event>& events);
  bool check_split_switched(Quorvel::core& c, size_t eventIndex, const std::vector<chain_event>& events);

private:
  std::list<Quorvel::Block> m_chain_1;
  Quorvel::AccountBase m_recipient_account_1;
  Quorvel::AccountBase m_recipient_account_2;
  Quorvel::AccountBase m_recipient_account_3;
  Quorvel::AccountBase m_recipient_account_4;
  std::vector<Quorvel::Transaction> m_tx_pool;
};
