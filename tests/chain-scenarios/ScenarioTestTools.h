#pragma once

// Small readers of event vectors and printed output, shared by the scenario modules' own tests.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "chain-scenarios/TestChainUnitBase.h"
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

}  // namespace ScenarioTestTools
