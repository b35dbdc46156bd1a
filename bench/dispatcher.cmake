# Dispatcher costs against their references, in one run: yield ping-pong and Event hand-over
# against a raw Boost.Context switch pair, bulk loopback TCP through TcpConnection against blocking
# send/recv. The program prints the ratios after the table.
quorvel_bench(dispatcher-bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/DispatcherBench.cpp
  LINKS platform-dispatcher context-group-unit tcp-connector-unit Boost::context)
