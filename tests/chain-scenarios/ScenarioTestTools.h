#pragma once

// Small readers of event vectors and printed output, and a node core that records its verdicts,
// shared by the scenario modules' own tests.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "chain-scenarios/TestChainUnitBase.h"
#include "core/Core.h"
#include "scenario-driver/ScenarioRegistry.h"

namespace ScenarioTestTools {

// Indexes of the events holding alternative `kind` of chain_event, in vector order.
inline std::vector<size_t> indexesOfKind(const std::vector<chain_event>& events, int kind) {
  std::vector<size_t> indexes;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].which() == kind) {
      indexes.push_back(i);
    }
  }
  return indexes;
}

// Indexes of the callback entries named `name`, in vector order.
inline std::vector<size_t> callbackIndexes(const std::vector<chain_event>& events, const std::string& name) {
  std::vector<size_t> indexes;
  for (size_t i : indexesOfKind(events, 3)) {
    if (boost::get<callback_entry>(events[i]).callback_name == name) {
      indexes.push_back(i);
    }
  }
  return indexes;
}

// The printed output of `action`, colour sequences removed.
inline std::string printedBy(const std::function<void()>& action) {
  testing::internal::CaptureStdout();
  action();
  return ScenarioDriver::stripColour(testing::internal::GetCapturedStdout());
}

// The node core, recording its verdict on every block and transaction event it is handed.
class RecordingCore : public Quorvel::core {
public:
  RecordingCore(const Quorvel::Currency& currency, Logging::ILogger& logger) : core(currency, logger) {}

  bool handle_incoming_block_blob(const Quorvel::BinaryArray& blob, Quorvel::block_verification_context& bvc,
                                  bool control, bool relay) override {
    const bool result = core::handle_incoming_block_blob(blob, bvc, control, relay);
    blockVerdicts.push_back(bvc);
    return result;
  }
  bool handle_incoming_tx(const Quorvel::BinaryArray& blob, Quorvel::tx_verification_context& tvc,
                          bool keptByBlock) override {
    const bool result = core::handle_incoming_tx(blob, tvc, keptByBlock);
    txVerdicts.push_back(tvc);
    return result;
  }

  std::vector<Quorvel::block_verification_context> blockVerdicts;
  std::vector<Quorvel::tx_verification_context> txVerdicts;
};

}  // namespace ScenarioTestTools
