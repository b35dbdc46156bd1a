/*
 * Passes each request straight to the wrapped stream, with no buffer of its own.
 */
#include "Common/StdInputStream.h"

namespace Common {

StdInputStream::StdInputStream(std::istream& in) : in(in) {}

size_t StdInputStream::readSome(void* data, size_t size) {
  in.read(static_cast<char*>(data), static_cast<std::streamsize>(size));
  return static_cast<size_t>(in.gcount());
}

}  // namespace Common
