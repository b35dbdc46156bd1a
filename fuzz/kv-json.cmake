# The key-value binary storage reader and the JSON text reader. Their sources are
# compiled into each target so that libFuzzer's coverage instrumentation sees them.
set(_kvjson_src "${PROJECT_SOURCE_DIR}")
set(_kvjson_platform
    ${_kvjson_src}/platform/serialization/JsonValue.cpp
    ${_kvjson_src}/platform/serialization/JsonTextReader.cpp
    ${_kvjson_src}/platform/serialization/JsonTextWriter.cpp
    ${_kvjson_src}/platform/serialization/HexText.cpp
    ${_kvjson_src}/platform/serialization/JsonInputValueSerializer.cpp)
quorvel_fuzz(kv-binary-fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KvBinaryFuzz.cpp
          ${_kvjson_src}/foundation/KeyValueSerialization/KVBinaryInputStreamSerializer.cpp
          ${_kvjson_src}/foundation/Common/StreamTools.cpp
          ${_kvjson_src}/foundation/Common/MemoryInputStream.cpp
          ${_kvjson_platform}
  LINKS serializer-interface)
quorvel_fuzz(json-fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/JsonFuzz.cpp
          ${_kvjson_src}/foundation/KeyValueSerialization/JsonInputStreamSerializer.cpp
          ${_kvjson_platform}
  LINKS serializer-interface)
