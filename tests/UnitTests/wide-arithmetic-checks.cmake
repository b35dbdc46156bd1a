# mul128 and div128_32 checks.
quorvel_check_module(wide-arithmetic-checks UnitTests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/MulDiv.cpp
  LINKS platform-crypto)
