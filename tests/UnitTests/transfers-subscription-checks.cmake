# Checks of one transfers subscription driven directly.
quorvel_check_module(transfers-subscription-checks UnitTests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/TestTransfersSubscription.cpp
  LINKS platform-transfers transaction-interface-helpers console-logger-unit platform-chain)
