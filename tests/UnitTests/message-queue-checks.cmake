# Checks of the blockchain message queue: listeners on the fixture's own dispatcher.
quorvel_check_module(message-queue-checks UnitTests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/MessageQueue.cpp
  LINKS blockchain-messages-unit context-group-unit)
