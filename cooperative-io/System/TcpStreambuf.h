#pragma once

#include <array>
#include <cstdint>
#include <streambuf>

#include "dispatcher/TcpConnection.h"

namespace System {

// A std::streambuf over a TcpConnection (kept by reference; it must outlive the buffer), with a
// 4096-byte read buffer and a 1024-byte write buffer. Errors of the connection (interruption
// included) become end-of-file from underflow/overflow and -1 from sync; the destructor flushes
// and swallows them. Not copyable.
class TcpStreambuf : public std::streambuf {
public:
  explicit TcpStreambuf(TcpConnection& connection);
  TcpStreambuf(const TcpStreambuf&) = delete;
  TcpStreambuf& operator=(const TcpStreambuf&) = delete;
  ~TcpStreambuf() override;

private:
  int_type overflow(int_type ch) override;
  int sync() override;
  int_type underflow() override;
  bool dumpBuffer(bool finalize);

  TcpConnection& connection;
  std::array<char, 4096> readBuf;
  std::array<uint8_t, 1024> writeBuf;
};

}  // namespace System
