# Checks of pool and blockchain detach with transfers and a legacy wallet.
quorvel_check_module(pool-detach-checks UnitTests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/TestTransactionPoolDetach.cpp
  LINKS platform-transfers platform-wallet blockchain-generator-unit node-stub-unit console-logger-unit binary-reader-unit
        event-waiter-unit memory-input-unit platform-chain)
