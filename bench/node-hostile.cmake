# A node in memory (core, protocol handler, peer-to-peer server, RPC server) facing hostile peers
# over loopback: the peak resident memory while 16 peers each send a 100 MB frame (before and after
# their handshake), the RPC latency while a peer floods junk transactions, and what peers can still
# make the node parse: the peak resident memory and the RPC latency while 16 peers each send the
# largest body their command allows, made of one-byte integers or of small transactions.
quorvel_bench(node-hostile-bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/NodeHostileBench.cpp
  LINKS platform-p2p platform-core node-rpc-server platform-miner)
# A listener on 127.0.0.1:PORT for as long as a program runs (no interpreter needed).
add_executable(hold-port ${CMAKE_CURRENT_LIST_DIR}/HoldPort.cpp)
target_compile_options(hold-port PRIVATE -Wall -Wextra)
# Its node takes any free peer port: its shortest case runs beside a listener on the default one,
# in a private network namespace (label network).
if(TARGET netns-holder)
  quorvel_scaled_timeout(besideTimeout 120)
  add_test(NAME node-hostile-bench.besideANodeOnTheDefaultPort
    COMMAND "${PROJECT_SOURCE_DIR}/tools/netns-run.sh" --helper $<TARGET_FILE:netns-holder>
            $<TARGET_FILE:hold-port> 17236
            $<TARGET_FILE:node-hostile-bench> --benchmark_filter=JunkFlooderRpcLatency)
  set_tests_properties(node-hostile-bench.besideANodeOnTheDefaultPort PROPERTIES
    LABELS network TIMEOUT ${besideTimeout})
  add_test(NAME hold-port.check
    COMMAND "${PROJECT_SOURCE_DIR}/tools/netns-run.sh" --helper $<TARGET_FILE:netns-holder>
            bash "${CMAKE_CURRENT_LIST_DIR}/hold-port-check.sh" $<TARGET_FILE:hold-port>)
  set_tests_properties(hold-port.check PROPERTIES LABELS network TIMEOUT 60)
endif()
