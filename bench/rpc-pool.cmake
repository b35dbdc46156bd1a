# The node's RPC while one client sends heavy JSON bodies (the cheapest elements at the body
# limit, pool polls of a full pool's ids): /getheight latency seen by another client; how long a
# wallet's pool polls take beside clients that send the heads of long ones, alone or with a body
# byte (its own client, 30 of them and as many as the port admits beside it); and how long a
# full-pool poll holds the core's lock from another caller.
quorvel_bench(rpc-pool-bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/RpcPoolBench.cpp
  LINKS platform-p2p platform-core node-rpc-server platform-miner)
