#pragma once

// Entry procedures for the scenario registry: a scenario class played into a fresh
// Quorvel::core, or a check function. Header-only templates; the program's scenario list
// instantiates them.

#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "Logging/ConsoleLogger.h"
#include "core/Core.h"
#include "logging/LoggerGroup.h"
#include "scenario-driver/ScenarioRegistry.h"
#include "scenario-driver/ScenarioReplay.h"

namespace ScenarioDriver {

// The logger every scenario core writes to: silent, unless the environment variable
// QUORVEL_SCENARIO_CORE_LOG holds a level (0..5), whose lines then go to the console.
Logging::ILogger& coreLogger();

// Constructs Scenario from `args` (copied into the procedure; the multisignature
// scenarios take a bool), calls generate on an empty vector and replays it into a core
// over the scenario's currency. A false generate fails before any replay.
template <typename Scenario, typename... Args>
EntryProcedure scenarioProcedure(Args... args) {
  return [args...](const std::function<void(size_t)>& onEvent) {
    // On the heap: some scenarios carry large members.
    std::unique_ptr<Scenario> scenario(new Scenario(args...));
    std::vector<chain_event> events;
    if (!scenario->generate(events)) {
      ReplayResult result;
      result.passed = false;
      result.reason = "generate returned false";
      return result;
    }
    Quorvel::core core(scenario->currency(), coreLogger());
    return replay(*scenario, core, events, onEvent);
  };
}

// A check function returning bool.
inline EntryProcedure functionProcedure(bool (*check)()) {
  return [check](const std::function<void(size_t)>&) {
    ReplayResult result;
    if (!check()) {
      result.passed = false;
      result.reason = "returned false";
    }
    return result;
  };
}

}  // namespace ScenarioDriver
