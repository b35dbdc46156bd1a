#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace System {
class TcpConnection;
}

namespace Quorvel {

// Levin framing of peer-to-peer commands on a TCP connection: a packed 33-byte little-endian
// header (signature, body length, expects-response byte, command, result code, flags,
// protocol version) followed by the body. Holds only a reference to the connection, which
// must outlive it; a new one may be made for every operation. Not thread-safe.
class LevinProtocol {
public:
  static const uint64_t SIGNATURE = 0x0101010101012101ULL;
  static const size_t HEADER_SIZE = 33;
  // A declared body above this is refused before anything is allocated for it.
  static const uint64_t MAX_BODY_SIZE = 100000000;
  static const uint32_t FLAG_REQUEST = 1;
  static const uint32_t FLAG_REPLY = 2;
  static const uint32_t PROTOCOL_VERSION = 1;

  struct Command {
    uint32_t command = 0;
    bool isNotification = false;
    bool isReply = false;
    std::vector<uint8_t> body;

    // True for a request: neither a notification nor a reply.
    bool needReply() const { return !(isNotification || isReply); }
  };

  explicit LevinProtocol(System::TcpConnection& connection);

  // A request (expectsResponse) or notification frame: result code 0, flags 1.
  void sendMessage(uint32_t command, const std::vector<uint8_t>& body, bool expectsResponse);
  // A reply frame: expects-response 0, flags 2, the given result code.
  void sendReply(uint32_t command, const std::vector<uint8_t>& body, int32_t resultCode);

  // Reads one frame. False when the peer closed the connection before a whole frame arrived.
  // Throws std::runtime_error "Levin signature mismatch" or "Levin packet size is too big";
  // connection errors and System::InterruptedException propagate.
  bool readCommand(Command& command);
  // The same with a caller's limit: a declared body above `maxBodySize` (itself at most
  // MAX_BODY_SIZE) is refused with the same text, and `admitBody`, when given, is told the
  // declared length before any body byte is read; it may wait (memory shared between
  // connections) or throw to refuse the frame.
  bool readCommand(Command& command, uint64_t maxBodySize, const std::function<void(uint64_t)>& admitBody);

  // A body is read in slices of at most this many bytes.
  static const size_t BODY_SLICE = 64 * 1024;
  // What a reader of shared memory needs to know of a frame while it arrives: `header` is told
  // the command (its flags filled, no body) and the declared length before any body byte is read,
  // and may throw to refuse the frame; `slice` is told the size of each slice before it is read,
  // and may wait (memory shared between connections) or let other contexts run.
  struct BodyHooks {
    std::function<void(const Command& header, uint64_t length)> header;
    std::function<void(uint64_t bytes)> slice;
  };
  // The same with the hooks of a frame; the declared length is still refused above `maxBodySize`.
  bool readCommand(Command& command, uint64_t maxBodySize, const BodyHooks& hooks);

private:
  void writeFrame(uint32_t command, const std::vector<uint8_t>& body, bool expectsResponse,
                  int32_t resultCode, uint32_t flags);
  void writeAll(const uint8_t* data, size_t size);
  bool readAll(uint8_t* data, size_t size);

  System::TcpConnection& m_conn;
};

}  // namespace Quorvel
