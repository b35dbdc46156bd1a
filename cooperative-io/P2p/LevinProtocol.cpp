/*
 * Turns commands into Levin frames and back over a borrowed TCP connection. Both send methods go
 * through writeFrame, which builds the header and body in one buffer and hands it to writeAll. The
 * shorter readCommand overloads end in the one taking hooks, which checks the header, announces it
 * and then collects the body slice by slice through readAll. No state is kept between calls, so a
 * frame abandoned midway leaves the stream out of step for the next read.
 */
#include "P2p/LevinProtocol.h"

#include <algorithm>
#include <stdexcept>

#include "dispatcher/TcpConnection.h"

namespace Quorvel {

// std::min takes its arguments by reference, so MAX_BODY_SIZE needs a definition here besides its
// value in the class.
const uint64_t LevinProtocol::SIGNATURE;
const size_t LevinProtocol::HEADER_SIZE;
const uint64_t LevinProtocol::MAX_BODY_SIZE;
const uint32_t LevinProtocol::FLAG_REQUEST;
const uint32_t LevinProtocol::FLAG_REPLY;
const uint32_t LevinProtocol::PROTOCOL_VERSION;
const size_t LevinProtocol::BODY_SLICE;

namespace {

// Header field offsets.
const size_t SIGNATURE_OFFSET = 0;
const size_t BODY_LENGTH_OFFSET = 8;
const size_t EXPECTS_RESPONSE_OFFSET = 16;
const size_t COMMAND_OFFSET = 17;
const size_t RESULT_CODE_OFFSET = 21;
const size_t FLAGS_OFFSET = 25;
const size_t VERSION_OFFSET = 29;

// Lowest byte first: 1002 with width 4 becomes EA 03 00 00.
void putLittleEndian(uint8_t* out, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) {
    out[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

uint64_t getLittleEndian(const uint8_t* in, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    // Widened before shifting, because a byte promotes only to int and the 8-byte fields shift by
    // up to 56 bits.
    value |= static_cast<uint64_t>(in[i]) << (8 * i);
  }
  return value;
}

}  // namespace

LevinProtocol::LevinProtocol(System::TcpConnection& connection) : m_conn(connection) {}

void LevinProtocol::sendMessage(uint32_t command, const std::vector<uint8_t>& body, bool expectsResponse) {
  writeFrame(command, body, expectsResponse, 0, FLAG_REQUEST);
}

void LevinProtocol::sendReply(uint32_t command, const std::vector<uint8_t>& body, int32_t resultCode) {
  writeFrame(command, body, false, resultCode, FLAG_REPLY);
}

void LevinProtocol::writeFrame(uint32_t command, const std::vector<uint8_t>& body, bool expectsResponse,
                               int32_t resultCode, uint32_t flags) {
  std::vector<uint8_t> frame;
  frame.reserve(HEADER_SIZE + body.size());
  frame.resize(HEADER_SIZE);
  putLittleEndian(&frame[SIGNATURE_OFFSET], SIGNATURE, 8);
  putLittleEndian(&frame[BODY_LENGTH_OFFSET], body.size(), 8);
  frame[EXPECTS_RESPONSE_OFFSET] = expectsResponse ? 1 : 0;
  putLittleEndian(&frame[COMMAND_OFFSET], command, 4);
  putLittleEndian(&frame[RESULT_CODE_OFFSET], static_cast<uint32_t>(resultCode), 4);
  putLittleEndian(&frame[FLAGS_OFFSET], flags, 4);
  putLittleEndian(&frame[VERSION_OFFSET], PROTOCOL_VERSION, 4);
  frame.insert(frame.end(), body.begin(), body.end());
  writeAll(frame.data(), frame.size());
}

bool LevinProtocol::readCommand(Command& command) {
  return readCommand(command, MAX_BODY_SIZE, nullptr);
}

bool LevinProtocol::readCommand(Command& command, uint64_t maxBodySize,
                                const std::function<void(uint64_t)>& admitBody) {
  BodyHooks hooks;
  if (admitBody) {
    // Capturing by reference works because the hooks live no longer than this call.
    hooks.header = [&admitBody](const Command&, uint64_t length) { admitBody(length); };
  }
  return readCommand(command, maxBodySize, hooks);
}

bool LevinProtocol::readCommand(Command& command, uint64_t maxBodySize, const BodyHooks& hooks) {
  uint8_t header[HEADER_SIZE];
  if (!readAll(header, HEADER_SIZE)) {
    return false;
  }
  if (getLittleEndian(header + SIGNATURE_OFFSET, 8) != SIGNATURE) {
    throw std::runtime_error("Levin signature mismatch");
  }
  uint64_t bodyLength = getLittleEndian(header + BODY_LENGTH_OFFSET, 8);
  // The smaller limit wins, so a caller can tighten the maximum but not raise it. Checking the
  // 64-bit value here also keeps the later casts to size_t from truncating it.
  if (bodyLength > std::min(maxBodySize, MAX_BODY_SIZE)) {
    throw std::runtime_error("Levin packet size is too big");
  }
  // Filled apart from the caller's command, which stays unchanged if the read fails or a hook
  // throws.
  Command head;
  head.command = static_cast<uint32_t>(getLittleEndian(header + COMMAND_OFFSET, 4));
  // Any byte but 1 means no response is wanted, so a frame from sendReply reads as both
  // notification and reply.
  head.isNotification = header[EXPECTS_RESPONSE_OFFSET] != 1;
  head.isReply = (getLittleEndian(header + FLAGS_OFFSET, 4) & FLAG_REPLY) != 0;
  if (hooks.header) {
    hooks.header(head, bodyLength);
  }
  // The body grows with what actually arrives, so a header alone cannot make us reserve the
  // declared length. Once a whole first slice has come and the next is admitted, the rest is
  // reserved at once: its pages are only touched as bytes arrive, and the body is never copied
  // as it grows.
  std::vector<uint8_t> body;
  // A body of 150000 bytes arrives as slices of 65536, 65536 and 18928; an empty one skips the
  // loop and its slice hook.
  while (body.size() < bodyLength) {
    const size_t filled = body.size();
    const size_t slice = static_cast<size_t>(std::min<uint64_t>(bodyLength - filled, BODY_SLICE));
    if (hooks.slice) {
      hooks.slice(slice);
    }
    if (filled != 0 && body.capacity() < bodyLength) {
      body.reserve(static_cast<size_t>(bodyLength));
    }
    body.resize(filled + slice);
    if (!readAll(&body[filled], slice)) {
      return false;
    }
  }
  head.body = std::move(body);
  command = std::move(head);
  return true;
}

void LevinProtocol::writeAll(const uint8_t* data, size_t size) {
  size_t offset = 0;
  // One write may take only part of the data, so the rest is offered again from the new offset.
  while (offset < size) {
    offset += m_conn.write(data + offset, size - offset);
  }
}

bool LevinProtocol::readAll(uint8_t* data, size_t size) {
  size_t offset = 0;
  while (offset < size) {
    size_t received = m_conn.read(data + offset, size - offset);
    // Zero bytes means the peer closed; whatever part had already arrived is given up.
    if (received == 0) {
      return false;
    }
    offset += received;
  }
  return true;
}

}  // namespace Quorvel
