#pragma once

#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <functional>

#include "p2p-types/P2pProtocolTypes.h"
#include "p2p/QuorvelConnectionContext.h"

namespace Quorvel {

// What the protocol handler may ask of the peer-to-peer server. Every call but
// externalRelayNotifyToAll belongs to the server's dispatcher thread.
class IP2pEndpoint {
public:
  virtual ~IP2pEndpoint() {}
  // Queues a notification to every connected peer past its handshake, except `exclude`.
  virtual void relayNotifyToAll(uint32_t command, const BinaryArray& body,
                                const boost::uuids::uuid* exclude) = 0;
  // Queues a notification to one peer; false when it is no longer connected.
  virtual bool invokeNotifyToPeer(uint32_t command, const BinaryArray& body,
                                  const QuorvelConnectionContext& context) = 0;
  virtual size_t getConnectionsCount() = 0;
  // Ends the connection (its context stays valid until onConnectionClosed).
  virtual void dropConnection(QuorvelConnectionContext& context, bool ban) = 0;
  virtual void forEachConnection(
      const std::function<void(QuorvelConnectionContext&, uint64_t peerId)>& f) = 0;
  // Thread-safe: relayNotifyToAll on the server's thread, later.
  virtual void externalRelayNotifyToAll(uint32_t command, const BinaryArray& body,
                                        const boost::uuids::uuid* exclude) = 0;
};

// What the peer-to-peer server asks of the protocol on top (the node's chain protocol). Calls
// come on the server's dispatcher thread.
class IPeerProtocol {
public:
  virtual ~IPeerProtocol() {}
  // The chain state announced in handshakes and timed syncs.
  virtual CORE_SYNC_DATA getSyncData() = 0;
  // A peer's chain state, from its handshake (`initial`) or a timed sync answer. False: the
  // peer is unacceptable and is dropped.
  virtual bool processSyncData(const CORE_SYNC_DATA& data, QuorvelConnectionContext& context,
                               bool initial) = 0;
  // A command other than the server's own. `handled` false: the command is unknown. Throws on
  // a malformed body; the server then drops and bans the peer. A message the protocol cannot
  // take for a limit of its own ends the connection through the context's state, without a ban.
  // For a request, `out` is the reply body and the result its code.
  virtual int handleCommand(bool isNotify, uint32_t command, const BinaryArray& in, BinaryArray& out,
                            QuorvelConnectionContext& context, bool& handled) = 0;
  // The most a message of `command` from a peer past its handshake may need; a frame declaring
  // more is refused from its header. The server's own commands have limits of their own.
  virtual uint64_t maxMessageBytes(uint32_t command) const {
    (void)command;
    return UINT64_MAX;
  }
  virtual void onConnectionOpened(QuorvelConnectionContext& context) = 0;
  virtual void onConnectionClosed(QuorvelConnectionContext& context) = 0;
  // True for a command that answers a request of the protocol (one that sets the context's
  // m_awaiting_since_ns): while such a frame arrives it does not wait behind frames nobody asked
  // for, and its transfer is not counted against the request's time-out.
  virtual bool answersRequest(uint32_t command) const {
    (void)command;
    return false;
  }
};

}  // namespace Quorvel
