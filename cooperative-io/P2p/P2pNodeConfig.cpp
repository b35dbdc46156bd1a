/*
 * Fills the peer-to-peer settings with working defaults and gives access to them through plain
 * getters and setters. Two members do more than copy a value: the percentage is checked when it is
 * set, and the network id is adjusted when it is read. The testnet choice is inherited and
 * consulted on each read of the id, so it may be made before or after the id is set.
 */
#include "P2p/P2pNodeConfig.h"

#include <stdexcept>

namespace Quorvel {

// Any fixed value serves; it only has to differ from other networks' ids.
const boost::uuids::uuid P2P_NETWORK_ID = {
    {0x56, 0x6f, 0x6b, 0x72, 0x61, 0x2d, 0x51, 0x76, 0x6c, 0x9e, 0x21, 0x4d, 0xb3, 0x07, 0xc5, 0x1a}};

P2pNodeConfig::P2pNodeConfig()
    : timedSyncInterval(std::chrono::seconds(30)),
      handshakeTimeout(std::chrono::seconds(5)),
      connectInterval(std::chrono::seconds(2)),
      connectTimeout(std::chrono::seconds(5)),
      networkId(P2P_NETWORK_ID),
      expectedOutgoingConnectionsCount(8),
      whiteListConnectionsPercent(70),
      peerListConnectRange(20),
      peerListGetTryCount(10) {}

std::chrono::nanoseconds P2pNodeConfig::getTimedSyncInterval() const {
  return timedSyncInterval;
}
std::chrono::nanoseconds P2pNodeConfig::getHandshakeTimeout() const {
  return handshakeTimeout;
}
std::chrono::nanoseconds P2pNodeConfig::getConnectInterval() const {
  return connectInterval;
}
std::chrono::nanoseconds P2pNodeConfig::getConnectTimeout() const {
  return connectTimeout;
}

size_t P2pNodeConfig::getExpectedOutgoingConnectionsCount() const {
  return expectedOutgoingConnectionsCount;
}

size_t P2pNodeConfig::getWhiteListConnectionsPercent() const {
  return whiteListConnectionsPercent;
}

// Changes only the local copy, so repeated calls agree. On testnet a stored first byte of 0x10
// reads as 0x11, and 0xff wraps to 0x00 without carrying into the second byte. Passing the result
// back to setNetworkId on testnet would therefore shift the id twice.
boost::uuids::uuid P2pNodeConfig::getNetworkId() const {
  boost::uuids::uuid id = networkId;
  if (getTestnet()) {
    id.data[0] = static_cast<uint8_t>(id.data[0] + 1);
  }
  return id;
}

size_t P2pNodeConfig::getPeerListConnectRange() const {
  return peerListConnectRange;
}
size_t P2pNodeConfig::getPeerListGetTryCount() const {
  return peerListGetTryCount;
}

void P2pNodeConfig::setTimedSyncInterval(std::chrono::nanoseconds interval) {
  timedSyncInterval = interval;
}
void P2pNodeConfig::setHandshakeTimeout(std::chrono::nanoseconds timeout) {
  handshakeTimeout = timeout;
}
void P2pNodeConfig::setConnectInterval(std::chrono::nanoseconds interval) {
  connectInterval = interval;
}
void P2pNodeConfig::setConnectTimeout(std::chrono::nanoseconds timeout) {
  connectTimeout = timeout;
}

void P2pNodeConfig::setExpectedOutgoingConnectionsCount(size_t count) {
  expectedOutgoingConnectionsCount = count;
}

void P2pNodeConfig::setWhiteListConnectionsPercent(size_t percent) {
  // 100 itself is accepted; a negative argument converts to a huge size_t and is rejected here
  // too.
  if (percent > 100) {
    throw std::invalid_argument("whiteListConnectionsPercent cannot be greater than 100");
  }
  whiteListConnectionsPercent = percent;
}

void P2pNodeConfig::setNetworkId(const boost::uuids::uuid& id) {
  networkId = id;
}
void P2pNodeConfig::setPeerListConnectRange(size_t range) {
  peerListConnectRange = range;
}
void P2pNodeConfig::setPeerListGetTryCount(size_t count) {
  peerListGetTryCount = count;
}

}  // namespace Quorvel
