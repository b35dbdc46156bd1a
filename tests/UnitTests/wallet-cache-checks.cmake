# Checks of the legacy wallet's user transaction cache and its payment-id index.
quorvel_check_module(wallet-cache-checks UnitTests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/TestWalletUserTransactionsCache.cpp
  LINKS platform-wallet console-logger-unit platform-chain)
