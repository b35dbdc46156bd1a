#pragma once

#include "p2p-types/P2pProtocolTypes.h"

namespace Quorvel {

// One peer connection as the peer-to-peer server's protocol side sees it. Implementations
// belong to the server; every call is made on the server's dispatcher thread.
class IP2pConnection {
public:
  virtual ~IP2pConnection();

  // Blocks until a message arrives; throws when the connection ended.
  virtual void read(P2pMessage& message) = 0;
  // Blocks until the whole message has been handed to the connection.
  virtual void write(const P2pMessage& message) = 0;
  // Refuses this peer for a while and closes the connection.
  virtual void ban() = 0;
  // Closes the connection; pending reads and writes end with an exception.
  virtual void stop() = 0;
};

}  // namespace Quorvel
