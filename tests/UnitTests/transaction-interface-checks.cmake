# Checks of the transaction object: building, signing, extra fields and rebuilding.
quorvel_check_module(transaction-interface-checks UnitTests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/TransactionApi.cpp
  LINKS platform-transaction string-tools platform-crypto key-pair-unit)
