#pragma once

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "chain/Currency.h"
#include "functional-harness/TestNode.h"
#include "functional-harness/TestNodeConfiguration.h"

namespace Quorvel {
class core;
class miner;
class CoreMinerHandler;
class NodeServer;
class QuorvelProtocolHandler;
}  // namespace Quorvel

namespace Tests {

// A whole node inside this process: core on block files in the configuration's data
// directory, its miner, protocol handler and peer-to-peer server on 127.0.0.1:p2pBindPort, on a
// worker thread with its own dispatcher. The constructor returns once the node runs, or throws
// std::runtime_error with the start failure. The operations call the core and miner from the
// caller's thread (both are thread-safe); REQUIRES: not after stopDaemon. stopDaemon stops the
// server, joins the worker (which tears the node down) and returns true; false when not running.
// The destructor stops a node still running (bounded by the server's own stop).
class InProcTestNode : public TestNode {
public:
  InProcTestNode(const TestNodeConfiguration& cfg, const Quorvel::Currency& currency);
  ~InProcTestNode() override;

  bool startMining(size_t threadsCount, const std::string& address) override;
  bool stopMining() override;
  bool stopDaemon() override;
  bool getBlockTemplate(const std::string& minerAddress, Quorvel::Block& blockTemplate,
                        uint64_t& difficulty) override;
  bool submitBlock(const std::string& block) override;
  bool getTailBlockId(Crypto::Hash& tailBlockId) override;
  bool makeINode(std::unique_ptr<Quorvel::INode>& node) override;
  uint64_t getLocalHeight() override;

private:
  void workerThread(std::promise<std::string>& initPromise);

  std::unique_ptr<Quorvel::core> core;
  std::unique_ptr<Quorvel::CoreMinerHandler> minerHandler;
  std::unique_ptr<Quorvel::miner> blockMiner;
  std::unique_ptr<Quorvel::QuorvelProtocolHandler> protocol;
  std::unique_ptr<Quorvel::NodeServer> p2pNode;
  std::thread m_thread;
  const Quorvel::Currency& m_currency;
  TestNodeConfiguration m_cfg;
};

}  // namespace Tests
