# The failure path of node-proxy-program-run.sh, over a stand-in node program that dies before
# it listens (no build needed; inside a private network namespace, where 18081 is free).
add_test(NAME node-proxy-program.node-dies-before-listening
  COMMAND "${PROJECT_SOURCE_DIR}/tools/netns-run.sh" --helper $<TARGET_FILE:netns-holder>
          "${CMAKE_CURRENT_SOURCE_DIR}/node-proxy-run-checks.sh"
          "${CMAKE_CURRENT_SOURCE_DIR}/node-proxy-program-run.sh"
          "${CMAKE_CURRENT_SOURCE_DIR}/node-stand-in.sh")
quorvel_scaled_timeout(standInTimeout 60)
set_tests_properties(node-proxy-program.node-dies-before-listening PROPERTIES
  LABELS network TIMEOUT ${standInTimeout})
