#pragma once

#include <cstddef>
#include <cstdint>

namespace Quorvel {

// Notifications of a node (Quorvel::INode in node-client/INode.h); every operation has
// an empty default body, so an observer overrides only what it needs. Called from the
// node's own threads (or from the thread that triggered the change); nothing is called
// after the node's removeObserver has returned.
//
// It lives here rather than beside INode so that both the node client library and the
// foundation's observer users can include it: this folder sits below the platform's
// upper layer and depends on nothing.
class INodeObserver {
public:
  virtual ~INodeObserver() {}

  virtual void peerCountUpdated(size_t /*count*/) {}
  virtual void localBlockchainUpdated(uint32_t /*height*/) {}
  virtual void lastKnownBlockHeightUpdated(uint32_t /*height*/) {}
  virtual void poolChanged() {}
  virtual void blockchainSynchronized(uint32_t /*topHeight*/) {}
};

}  // namespace Quorvel
