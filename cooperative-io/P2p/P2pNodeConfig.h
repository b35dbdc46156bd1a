#pragma once

#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <cstddef>

#include "net-config/NetNodeConfig.h"

namespace Quorvel {

// The 16-byte identifier of this currency's main peer-to-peer network.
extern const boost::uuids::uuid P2P_NETWORK_ID;

// Tuning of the peer-to-peer layer on top of the node's network settings. A plain copyable
// value; setters store their argument unchecked except where noted.
class P2pNodeConfig : public NetNodeConfig {
public:
  // Base defaults, then: timed sync 30 s, handshake 5 s, connect interval 2 s, connect
  // time-out 5 s, 8 outgoing connections, 70% from the white list, connect range 20, 10 tries.
  P2pNodeConfig();

  std::chrono::nanoseconds getTimedSyncInterval() const;
  std::chrono::nanoseconds getHandshakeTimeout() const;
  std::chrono::nanoseconds getConnectInterval() const;
  std::chrono::nanoseconds getConnectTimeout() const;
  size_t getExpectedOutgoingConnectionsCount() const;
  size_t getWhiteListConnectionsPercent() const;
  // The stored id, with its first byte raised by one (mod 256) on testnet, so a testnet node
  // and a main-network node never accept each other.
  boost::uuids::uuid getNetworkId() const;
  size_t getPeerListConnectRange() const;
  size_t getPeerListGetTryCount() const;

  void setTimedSyncInterval(std::chrono::nanoseconds interval);
  void setHandshakeTimeout(std::chrono::nanoseconds timeout);
  void setConnectInterval(std::chrono::nanoseconds interval);
  void setConnectTimeout(std::chrono::nanoseconds timeout);
  void setExpectedOutgoingConnectionsCount(size_t count);
  // Throws std::invalid_argument above 100, leaving the setting as it was.
  void setWhiteListConnectionsPercent(size_t percent);
  void setNetworkId(const boost::uuids::uuid& id);
  void setPeerListConnectRange(size_t range);
  void setPeerListGetTryCount(size_t count);

private:
  std::chrono::nanoseconds timedSyncInterval;
  std::chrono::nanoseconds handshakeTimeout;
  std::chrono::nanoseconds connectInterval;
  std::chrono::nanoseconds connectTimeout;
  boost::uuids::uuid networkId;
  size_t expectedOutgoingConnectionsCount;
  size_t whiteListConnectionsPercent;
  size_t peerListConnectRange;
  size_t peerListGetTryCount;
};

}  // namespace Quorvel
