# Quorvel::decompose_amount_into_digits checks.
quorvel_check_module(amount-decomposition-checks UnitTests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/DecomposeAmountIntoDigits.cpp
  LINKS platform-crypto)
