#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "P2p/LevinProtocol.h"
#include "P2p/P2pContext.h"
#include "P2p/P2pNodeConfig.h"
#include "p2p/KvMessage.h"
#include "p2p/P2pMessages.h"

// Levin frames written and read by hand, for tests that play a peer over a raw socket.
namespace PeerFrames {

inline std::string frame(uint32_t command, const Quorvel::BinaryArray& body, bool request,
                         uint64_t declaredLength = UINT64_MAX,
                         uint64_t signature = Quorvel::LevinProtocol::SIGNATURE) {
  std::string out(33, '\0');
  auto put = [&out](size_t offset, uint64_t value, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      out[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
  };
  put(0, signature, 8);
  put(8, declaredLength == UINT64_MAX ? body.size() : declaredLength, 8);
  out[16] = request ? 1 : 0;
  put(17, command, 4);
  put(21, 0, 4);
  put(25, 1, 4);
  put(29, 1, 4);
  out.append(body.begin(), body.end());
  return out;
}

// An answer to a request of `command`.
inline std::string reply(uint32_t command, const Quorvel::BinaryArray& body) {
  std::string out = frame(command, body, false);
  out[25] = 2;  // flags: an answer
  return out;
}

// The answer to a timed sync, announcing the given height.
inline std::string timedSyncAnswer(uint32_t height = 3) {
  Quorvel::COMMAND_TIMED_SYNC_response response;
  response.payload_data.current_height = height;
  return reply(Quorvel::P2P_COMMAND_TIMED_SYNC, Quorvel::storeToKv(response));
}

// A testnet handshake request of `peerId` announcing the given chain state.
inline std::string handshake(uint64_t peerId, uint32_t height = 3, const Crypto::Hash& top = Crypto::Hash(),
                             uint32_t listeningPort = 0) {
  Quorvel::P2pNodeConfig config;
  config.setTestnet(true);
  Quorvel::COMMAND_HANDSHAKE_request request;
  request.node_data.network_id = config.getNetworkId();
  request.node_data.version = 1;
  request.node_data.peer_id = peerId;
  request.node_data.my_port = listeningPort;
  request.payload_data.current_height = height;
  request.payload_data.top_id = top;
  return frame(Quorvel::P2P_COMMAND_HANDSHAKE, Quorvel::storeToKv(request), true);
}

struct ReceivedFrame {
  uint32_t command = 0;
  bool reply = false;
  Quorvel::BinaryArray body;
};

// Reads one frame from a blocking socket within `limit`; false on close, time-out or junk.
inline bool readFrame(int fd, ReceivedFrame& out, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto readExactly = [&](uint8_t* data, size_t size) {
    size_t got = 0;
    while (got < size) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return false;
      }
      ssize_t n = ::recv(fd, data + got, size - got, 0);
      if (n <= 0) {
        return false;
      }
      got += static_cast<size_t>(n);
    }
    return true;
  };
  uint8_t header[33];
  if (!readExactly(header, sizeof(header))) {
    return false;
  }
  auto get = [&header](size_t offset, size_t size) {
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) {
      value |= static_cast<uint64_t>(header[offset + i]) << (8 * i);
    }
    return value;
  };
  if (get(0, 8) != Quorvel::LevinProtocol::SIGNATURE || get(8, 8) > 64 * 1024 * 1024) {
    return false;
  }
  out.body.resize(static_cast<size_t>(get(8, 8)));
  out.command = static_cast<uint32_t>(get(17, 4));
  out.reply = (get(25, 4) & 2) != 0;
  return out.body.empty() || readExactly(out.body.data(), out.body.size());
}

// Reads frames until one of `command` arrives (true) or `limit` passes or the socket closes.
inline bool readUntilCommand(int fd, uint32_t command, ReceivedFrame& out, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!readFrame(fd, out, left)) {
      return false;
    }
    if (out.command == command) {
      return true;
    }
  }
  return false;
}

}  // namespace PeerFrames
