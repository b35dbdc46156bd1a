# Object hashing against hashing the bytes alone.
quorvel_bench(object-hash-bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ObjectHashBench.cpp LINKS object-hash)
