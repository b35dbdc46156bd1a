# The multi-version run (multi-version-runs, entered through testMultiVersion) and the program
# that calls it with a testnet currency and the node program listed once per node. Each run is
# in a private network namespace, since the nodes take fixed ports.
add_library(multi-version-runs OBJECT MultiVersionTest.cpp)
target_link_libraries(multi-version-runs PUBLIC quorvel-options functional-base-unit console-logger-unit
  logger-ref-unit platform-chain)

add_executable(multi-version-run MultiVersionRun.cpp)
target_link_libraries(multi-version-run PRIVATE multi-version-runs)
target_compile_definitions(multi-version-run PRIVATE QUORVEL_DAEMON_PATH="$<TARGET_FILE:node-daemon>")
add_dependencies(multi-version-run node-daemon netns-holder)

set(multiVersionRunner "${PROJECT_SOURCE_DIR}/tools/netns-run.sh" --helper $<TARGET_FILE:netns-holder>)
# Three nodes (every node mines for every wallet, six payments) and one node (one block, no
# payment): 15-20 s each.
add_test(NAME multi-version-run.three-nodes COMMAND ${multiVersionRunner} $<TARGET_FILE:multi-version-run> --nodes 3)
add_test(NAME multi-version-run.one-node COMMAND ${multiVersionRunner} $<TARGET_FILE:multi-version-run> --nodes 1)
set_tests_properties(multi-version-run.three-nodes multi-version-run.one-node PROPERTIES
  LABELS network TIMEOUT 900)
# An empty list of node programs: one line, a normal return, nothing started.
add_test(NAME multi-version-run.empty-configuration
  COMMAND ${multiVersionRunner} bash -c "out=$(\"$1\" --nodes 0) || exit 1; echo \"$out\"; grep -q 'No daemons configured, exiting' <<<\"$out\""
          bash $<TARGET_FILE:multi-version-run>)
set_tests_properties(multi-version-run.empty-configuration PROPERTIES LABELS network TIMEOUT 60)
