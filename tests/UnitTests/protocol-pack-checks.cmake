# Protocol packing check: a request through the key-value writer and reader.
quorvel_check_module(protocol-pack-checks UnitTests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ProtocolPack.cpp
  LINKS kv-binary-reader-unit platform-serialization memory-input-unit string-output-unit
        serialization-overloads-unit chain-record-types)
