# JSON value checks: the texts the JSON reader must accept and refuse.
quorvel_check_module(json-value-checks UnitTests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/JsonValue.cpp
  LINKS platform-serialization)
