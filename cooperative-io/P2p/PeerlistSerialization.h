#pragma once

#include <boost/multi_index_container.hpp>
#include <iterator>
#include <utility>

#include "Serialization/ISerializer.h"
#include "p2p-types/P2pTypesSerialization.h"

// Sequence forms of ISerializer for containers of records.
namespace Quorvel {

// Reads an array under `name`: the count from beginArray, then that many objects with an
// empty name, each handed to `out`. Nothing is reserved from the count, so a hostile count
// ends with the input instead of a huge allocation. The array is closed whether or not it
// was there (an absent one reads as empty), as every beginArray must be.
template <typename T, typename OutputIterator>
void readSequence(OutputIterator out, Common::StringView name, ISerializer& s) {
  size_t size = 0;
  s.beginArray(size, name);
  while (size--) {
    T value{};
    s(value, "");
    *out++ = std::move(value);
  }
  s.endArray();
}

// Writes [begin, end) as an array under `name`, each element an object with an empty name.
template <typename T, typename Iterator>
void writeSequence(Iterator begin, Iterator end, Common::StringView name, ISerializer& s) {
  size_t size = static_cast<size_t>(std::distance(begin, end));
  s.beginArray(size, name);
  for (Iterator it = begin; it != end; ++it) {
    T value = *it;
    s(value, "");
  }
  s.endArray();
}

// A multi-index container as an array in its first index's order. Reading inserts each
// element; one that collides with an element already present is dropped.
template <typename T, typename Indexes>
bool serialize(boost::multi_index_container<T, Indexes>& value, Common::StringView name, ISerializer& s) {
  if (s.type() == ISerializer::Reading) {
    readSequence<T>(std::inserter(value, value.end()), name, s);
  } else {
    writeSequence<T>(value.begin(), value.end(), name, s);
  }
  return true;
}

}  // namespace Quorvel
