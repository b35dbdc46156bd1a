// The chain scenario driver: replays every registered scenario into a fresh node core.
#include <iostream>
#include <string>
#include <vector>

#include "scenario-driver/ScenarioList.h"

int main(int argc, char** argv) {
  ScenarioDriver::ScenarioRegistry registry;
  ScenarioDriver::registerScenarios(registry);
  return ScenarioDriver::runDriver(registry, std::vector<std::string>(argv + 1, argv + argc), std::cout);
}
