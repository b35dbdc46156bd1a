# The compact binary reader of chain records. The reader's sources are compiled into the
# target itself so that libFuzzer's coverage instrumentation sees them.
set(_records_src "${PROJECT_SOURCE_DIR}")
quorvel_fuzz(records-fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecordsFuzz.cpp
          ${_records_src}/foundation/Common/StreamTools.cpp
          ${_records_src}/foundation/Common/MemoryInputStream.cpp
          ${_records_src}/foundation/Common/VectorOutputStream.cpp
          ${_records_src}/foundation/Serialization/BinaryInputStreamSerializer.cpp
          ${_records_src}/foundation/Serialization/BinaryOutputStreamSerializer.cpp
          ${_records_src}/foundation/Serialization/SerializationOverloads.cpp
          ${_records_src}/platform/chain-records/ChainRecordSerialization.cpp
          ${_records_src}/platform/chain-records/ChainRecordHashing.cpp
  LINKS crypto-base)
