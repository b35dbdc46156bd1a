# A fresh node syncing 300 blocks from a peer over loopback against the core accepting them from
# memory; the ratio counter is network time over memory time.
quorvel_bench(node-sync-bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/NodeSyncBench.cpp
  LINKS platform-p2p platform-core)
