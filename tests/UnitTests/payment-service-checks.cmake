# Checks of the payment service. They write the wallet file "yfuprsdj.isd" into the
# working directory, so CTest runs them in a scratch directory of their own, one at a time.
quorvel_check_module(payment-service-checks UnitTests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/PaymentGateTests.cpp
  LINKS payment-service wallet-factory-unit blockchain-generator-unit node-stub-unit console-logger-unit
        platform-dispatcher platform-chain)
set_property(GLOBAL APPEND PROPERTY QUORVEL_SCRATCH_CHECKS_UnitTests "PaymentGateTest.*")
