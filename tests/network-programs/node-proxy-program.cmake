# The node RPC proxy program, and its runs against a node program on 127.0.0.1:18081 (and
# against nothing) inside a private network namespace. The program's own sleeps take 75 s.
add_executable(node-proxy-program NodeRpcProxyProgram.cpp)
target_link_libraries(node-proxy-program PRIVATE quorvel-options node-rpc-proxy console-logger-unit
  logger-ref-unit chain-record-types)
add_dependencies(node-proxy-program node-daemon seed-chain netns-holder)

foreach(proxyCase node no-node)
  add_test(NAME node-proxy-program.${proxyCase}
    COMMAND "${PROJECT_SOURCE_DIR}/tools/netns-run.sh" --helper $<TARGET_FILE:netns-holder>
            "${CMAKE_CURRENT_SOURCE_DIR}/node-proxy-program-run.sh" --${proxyCase}
            $<TARGET_FILE:node-daemon> $<TARGET_FILE:seed-chain> $<TARGET_FILE:node-proxy-program>)
  set_tests_properties(node-proxy-program.${proxyCase} PROPERTIES LABELS network TIMEOUT 240)
endforeach()
