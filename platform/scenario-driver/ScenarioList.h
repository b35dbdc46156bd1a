#pragma once

#include "scenario-driver/ScenarioRegistry.h"

namespace ScenarioDriver {

// Every scenario and check function the driver program runs, in run order. New scenario
// modules add their entries here (scenarioProcedure<Class>(constructor arguments...),
// functionProcedure, or addExpectedFailure for a scenario that must fail at a known
// event with a known line); CTest picks the names up from "--list" after each build.
void registerScenarios(ScenarioRegistry& registry);

}  // namespace ScenarioDriver
