# ChaCha8 vector checks.
quorvel_check_module(cipher-vector-checks UnitTests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/Chacha8.cpp
  LINKS platform-crypto)
