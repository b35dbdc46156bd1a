# Checks of the transfers synchronizer and its subscriptions over a generated chain.
quorvel_check_module(transfers-checks UnitTests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/TestTransfers.cpp
  LINKS platform-transfers blockchain-generator-unit node-stub-unit console-logger-unit binary-reader-unit
        memory-input-unit platform-chain)
