# Transaction serialization with deposits: a signed deposit transaction parses back
# with its hash.
quorvel_check_module(basic-serialization-checks UnitTests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/QuorvelBasic.cpp
  LINKS platform-transaction platform-chain chain-records)
