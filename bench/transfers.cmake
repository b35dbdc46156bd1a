# Transfers speed goal: 100 subscriptions sharing one view key cost at most 1.5 times one
# subscription over the same 1,000 blocks of 10 transactions.
quorvel_bench(transfers-bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/TransfersBench.cpp
  LINKS platform-transfers scripted-node-unit platform-chain console-logger-unit)
