#include "System/TcpStreambuf.h"

#include <cstring>
#include <exception>

namespace System {

TcpStreambuf::TcpStreambuf(TcpConnection& connection) : connection(connection) {
  setg(readBuf.data(), readBuf.data(), readBuf.data());
  setp(reinterpret_cast<char*>(writeBuf.data()), reinterpret_cast<char*>(writeBuf.data() + writeBuf.size()));
}

TcpStreambuf::~TcpStreambuf() {
  dumpBuffer(true);
}

std::streambuf::int_type TcpStreambuf::underflow() {
  if (gptr() < egptr()) {
    return traits_type::to_int_type(*gptr());
  }
  std::size_t bytesRead;
  try {
    bytesRead = connection.read(reinterpret_cast<uint8_t*>(readBuf.data()), readBuf.size());
  } catch (const std::exception&) {
    return traits_type::eof();
  }
  if (bytesRead == 0) {
    return traits_type::eof();
  }
  setg(readBuf.data(), readBuf.data(), readBuf.data() + bytesRead);
  return traits_type::to_int_type(*gptr());
}

std::streambuf::int_type TcpStreambuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) {
    return traits_type::eof();
  }
  if (pptr() == epptr() && !dumpBuffer(false)) {
    return traits_type::eof();
  }
  *pptr() = traits_type::to_char_type(ch);
  pbump(1);
  return ch;
}

int TcpStreambuf::sync() {
  return dumpBuffer(true) ? 0 : -1;
}

// Writes the pending bytes: once (moving an unwritten rest to the front) or, when `finalize`,
// until all have gone. Returns false when the connection failed; the unwritten bytes then stay.
bool TcpStreambuf::dumpBuffer(bool finalize) {
  const std::size_t count = static_cast<std::size_t>(pptr() - pbase());
  std::size_t transferred = 0;
  bool ok = true;
  try {
    while (transferred != count) {
      transferred += connection.write(writeBuf.data() + transferred, count - transferred);
      if (!finalize) {
        break;
      }
    }
  } catch (const std::exception&) {
    ok = false;
  }
  if (transferred != 0) {
    // Keep only what has not gone, so a later flush never sends a byte twice.
    std::memmove(writeBuf.data(), writeBuf.data() + transferred, count - transferred);
    setp(reinterpret_cast<char*>(writeBuf.data()),
         reinterpret_cast<char*>(writeBuf.data() + writeBuf.size()));
    pbump(static_cast<int>(count - transferred));
  }
  return ok;
}

}  // namespace System
