#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "dispatcher/Dispatcher.h"
#include "functional-harness/TestNode.h"
#include "rpc/HttpClient.h"

namespace Tests {

// A node program driven over its RPC at 127.0.0.1:rpcPort. Every operation is one blocking
// exchange on the caller's dispatcher (REQUIRES: called on that dispatcher's thread); standard
// exceptions of the exchange are reported and give false (0 for getLocalHeight). An exchange
// the node does not answer within the exchange bound (30 s) fails with "RPC call timed out";
// makeINode gives up after 120 s without a first status. It neither starts nor reaps the
// program: stopDaemon only asks the node to stop.
class RPCTestNode : public TestNode {
public:
  RPCTestNode(uint16_t port, System::Dispatcher& dispatcher);

  bool startMining(size_t threadsCount, const std::string& address) override;
  bool stopMining() override;
  bool stopDaemon() override;
  bool getBlockTemplate(const std::string& minerAddress, Quorvel::Block& blockTemplate,
                        uint64_t& difficulty) override;
  bool submitBlock(const std::string& block) override;
  bool getTailBlockId(Crypto::Hash& tailBlockId) override;
  bool makeINode(std::unique_ptr<Quorvel::INode>& node) override;
  uint64_t getLocalHeight() override;

  // For tests of the bound itself.
  void setExchangeBound(std::chrono::milliseconds bound) { m_exchangeBound = bound; }

private:
  // Runs `exchange` within the bound; rethrows what it threw.
  void bounded(const std::function<void()>& exchange);

  uint16_t m_rpcPort;
  System::Dispatcher& m_dispatcher;
  Quorvel::HttpClient m_httpClient;
  std::chrono::milliseconds m_exchangeBound{30000};
};

}  // namespace Tests
