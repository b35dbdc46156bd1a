# Checks of upgrade voting and upgrade height detection.
quorvel_check_module(upgrade-detector-checks UnitTests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/UpgradeDetector.cpp
  LINKS upgrade-detector platform-chain console-logger-unit logger-ref-unit)
