#include "scenario-driver/ScenarioList.h"

#include "chain-scenarios/SimpleChain.h"
#include "chain-scenarios/TransactionGeneration.h"
#include "scenario-driver/ScenarioEntries.h"

namespace ScenarioDriver {

void registerScenarios(ScenarioRegistry& registry) {
  registry.add("test_transaction_generation_and_ring_signature",
               functionProcedure(&test_transaction_generation_and_ring_signature));
  registry.add("test_block_creation", functionProcedure(&test_block_creation));
  registry.add("test_transactions", functionProcedure(&test_transactions));

  registry.add("one_block", scenarioProcedure<one_block>());
  registry.add("gen_simple_chain_001", scenarioProcedure<gen_simple_chain_001>());
}

}  // namespace ScenarioDriver
