# Targets over the node and the wallets, with every library they link instrumented (the
# `fuzz` preset compiles the whole tree for coverage). Their seed inputs are made from real
# objects by `fuzz-seeds` (see fuzz/SeedGenerator.cpp):
#   build-fuzz/fuzz/fuzz-seeds fuzz/corpus
# Smoke runs are bounded by count so that the nine of them stay within a few seconds each.
add_library(fuzz-support STATIC ${CMAKE_CURRENT_LIST_DIR}/support/FuzzSupport.cpp)
target_include_directories(fuzz-support PUBLIC ${CMAKE_CURRENT_LIST_DIR}/support)
target_link_libraries(fuzz-support PUBLIC quorvel-options platform-core platform-chain difficulty-unit)

quorvel_fuzz(core-fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CoreFuzz.cpp
  LINKS fuzz-support
  RUNS 400)
quorvel_fuzz(blockfile-fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BlockFileFuzz.cpp
  LINKS fuzz-support core-storage
  RUNS 400)
quorvel_fuzz(wallet-fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WalletFuzz.cpp
  LINKS fuzz-support platform-wallet wallet-green platform-transfers node-stub-unit
  RUNS 2000)
quorvel_fuzz(p2p-fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/P2pFuzz.cpp
  LINKS fuzz-support platform-p2p levin-framing-unit context-group-unit platform-dispatcher
  RUNS 1000)
# The smoke runs' inputs stay below 4 KiB; a fuzzing run's may be far longer. The frame reader
# is fed while it reads, so inputs of a mebibyte (made at test time, none kept in the tree) end
# as short ones do: one refused at its first header, one read to its last byte.
add_executable(p2p-large-inputs ${CMAKE_CURRENT_LIST_DIR}/P2pLargeInputs.cpp)
target_link_libraries(p2p-large-inputs PRIVATE quorvel-options levin-framing-unit)
add_dependencies(fuzz-all p2p-large-inputs)
set(p2pLargeInputs "${CMAKE_CURRENT_BINARY_DIR}/p2p-fuzz-large-inputs")
add_test(NAME p2p-fuzz.largeInputs.make COMMAND p2p-large-inputs "${p2pLargeInputs}")
set_tests_properties(p2p-fuzz.largeInputs.make PROPERTIES LABELS fuzz TIMEOUT 60 FIXTURES_SETUP p2pLargeInputs)
add_test(NAME p2p-fuzz.largeInputs
         COMMAND ${QUORVEL_FUZZ_RUN} $<TARGET_FILE:p2p-fuzz> -timeout=60 -rss_limit_mb=512 -malloc_limit_mb=128
                 "${p2pLargeInputs}/junk-after-a-refused-header" "${p2pLargeInputs}/whole-frames")
set_tests_properties(p2p-fuzz.largeInputs PROPERTIES LABELS fuzz TIMEOUT 300 FIXTURES_REQUIRED p2pLargeInputs)
quorvel_fuzz(rpc-fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RpcFuzz.cpp
  LINKS fuzz-support node-rpc-server platform-p2p platform-miner platform-dispatcher
  RUNS 300)
quorvel_fuzz(node-proxy-fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/NodeProxyFuzz.cpp
  LINKS fuzz-support node-rpc-proxy node-rpc-server platform-p2p platform-miner platform-dispatcher
  RUNS 30)

# The seed generator (an ordinary program, built with the targets so it keeps compiling).
add_executable(fuzz-seeds ${CMAKE_CURRENT_LIST_DIR}/SeedGenerator.cpp)
target_link_libraries(fuzz-seeds PRIVATE fuzz-support core-storage platform-p2p levin-framing-unit node-rpc-proxy
                      node-rpc-server platform-miner platform-wallet wallet-green platform-transfers node-stub-unit)
add_dependencies(fuzz-all fuzz-seeds)
