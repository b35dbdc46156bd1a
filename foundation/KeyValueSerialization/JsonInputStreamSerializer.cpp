/*
 * Parses the whole JSON value before the base class is constructed, so malformed text throws and
 * no half-built serializer is left.
 */
#include "KeyValueSerialization/JsonInputStreamSerializer.h"

namespace Quorvel {

namespace {
Common::JsonValue readJson(std::istream& stream) {
  Common::JsonValue value;
  stream >> value;
  return value;
}
}  // namespace

JsonInputStreamSerializer::JsonInputStreamSerializer(std::istream& stream)
    : JsonInputValueSerializer(readJson(stream)) {}

JsonInputStreamSerializer::~JsonInputStreamSerializer() {}

}  // namespace Quorvel
