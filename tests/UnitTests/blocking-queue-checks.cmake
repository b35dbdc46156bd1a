# Checks of the bounded blocking queue with real threads.
quorvel_check_module(blocking-queue-checks UnitTests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/BlockingQueue.cpp
  LINKS blocking-queue-unit)
