# The node core: cost of accepting a block against the ring-signature checks it contains;
# refusing junk rings against accepting a normal transaction; a failed chain switch over files.
quorvel_bench(core-bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/CoreBench.cpp LINKS platform-core platform-chain core-storage)
