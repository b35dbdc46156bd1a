#pragma once

#include <cstddef>
#include <cstdint>

#include "core/CoreRecords.h"

namespace Quorvel {

// Told by the protocol handler about peers and synchronisation. Default bodies do nothing.
class IQuorvelProtocolObserver {
public:
  virtual ~IQuorvelProtocolObserver() {}
  virtual void peerCountUpdated(size_t /*count*/) {}
  virtual void lastKnownBlockHeightUpdated(uint32_t /*height*/) {}
  virtual void blockchainSynchronized(uint32_t /*topHeight*/) {}
};

// The protocol handler's state, as the in-process node reads it.
class IQuorvelProtocolQuery {
public:
  virtual bool addObserver(IQuorvelProtocolObserver* observer) = 0;
  virtual bool removeObserver(IQuorvelProtocolObserver* observer) = 0;
  virtual uint32_t getObservedHeight() const = 0;
  virtual size_t getPeerCount() const = 0;
  virtual bool isSynchronized() const = 0;
};

// What the core asks of the protocol handler: relay a block it mined or a transaction it
// took. Called without the core's lock held.
class i_quorvel_protocol {
public:
  virtual ~i_quorvel_protocol() {}
  virtual void relay_block(NOTIFY_NEW_BLOCK_request& arg) = 0;
  virtual void relay_transactions(NOTIFY_NEW_TRANSACTIONS_request& arg) = 0;
};

}  // namespace Quorvel
