#pragma once

#include <cstdint>

#include "dispatcher/Dispatcher.h"
#include "functional-harness/TestNode.h"
#include "rpc/HttpClient.h"

namespace Tests {

// A node program driven over its RPC at 127.0.0.1:rpcPort. Every operation is one blocking
// exchange on the caller's dispatcher (REQUIRES: called on that dispatcher's thread); standard
// exceptions of the exchange are reported and give false (0 for getLocalHeight). It neither
// starts nor reaps the program: stopDaemon only asks the node to stop.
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

private:
  uint16_t m_rpcPort;
  System::Dispatcher& m_dispatcher;
  Quorvel::HttpClient m_httpClient;
};

}  // namespace Tests
