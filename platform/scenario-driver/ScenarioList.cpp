#include "scenario-driver/ScenarioList.h"

#include "chain-scenarios/IntegerOverflow.h"
#include "chain-scenarios/RandomOutputs.h"
#include "chain-scenarios/RingSignature.h"
#include "chain-scenarios/SimpleChain.h"
#include "chain-scenarios/TransactionGeneration.h"
#include "scenario-driver/ScenarioEntries.h"

namespace ScenarioDriver {

void registerScenarios(ScenarioRegistry& registry) {
  registry.add("test_transaction_generation_and_ring_signature",
               functionProcedure(&test_transaction_generation_and_ring_signature));
  registry.add("test_block_creation", functionProcedure(&test_block_creation));
  registry.add("test_transactions", functionProcedure(&test_transactions));

  // Ring signatures (the big one, rings of 100 over thousands of transfers, takes
  // minutes: label "long"), integer overflow, random outputs.
  registry.add("gen_ring_signature_1", scenarioProcedure<gen_ring_signature_1>());
  registry.add("gen_ring_signature_2", scenarioProcedure<gen_ring_signature_2>());
  registry.add("gen_ring_signature_big", scenarioProcedure<gen_ring_signature_big>(), {"long"});
  registry.add("gen_uint_overflow_1", scenarioProcedure<gen_uint_overflow_1>());
  registry.add("gen_uint_overflow_2", scenarioProcedure<gen_uint_overflow_2>());
  registry.add("GetRandomOutputs", scenarioProcedure<GetRandomOutputs>());

  registry.add("one_block", scenarioProcedure<one_block>());
  registry.add("gen_simple_chain_001", scenarioProcedure<gen_simple_chain_001>());
}

}  // namespace ScenarioDriver
