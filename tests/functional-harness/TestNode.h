#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "chain/ChainTypes.h"
#include "crypto/CryptoTypes.h"
#include "node-client/INode.h"

namespace Tests {

// A node of a test network as the runs drive it, whether a node program (RPCTestNode) or a
// node inside this process (InProcTestNode). A bool result says whether the operation was
// carried out. getLocalHeight is the readiness probe: 0 while the node does not answer.
class TestNode {
public:
  virtual bool startMining(size_t threadsCount, const std::string& address) = 0;
  virtual bool stopMining() = 0;
  virtual bool stopDaemon() = 0;
  virtual bool getBlockTemplate(const std::string& minerAddress, Quorvel::Block& blockTemplate,
                                uint64_t& difficulty) = 0;
  virtual bool submitBlock(const std::string& block) = 0;
  virtual bool getTailBlockId(Crypto::Hash& tailBlockId) = 0;
  virtual bool makeINode(std::unique_ptr<Quorvel::INode>& node) = 0;
  virtual uint64_t getLocalHeight() = 0;
  virtual ~TestNode() {}
};

}  // namespace Tests
