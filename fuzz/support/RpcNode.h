#pragma once

// A node's RPC server over a fresh core holding the fuzz chain, with its protocol handler,
// an unstarted peer-to-peer server and a miner that gets no work (mining started through the
// RPC spins idle threads instead of moving the chain). Build it on the thread that owns
// `dispatcher`; `answer` runs the server's request handling without a connection.

#include <memory>

#include "FuzzSupport.h"
#include "miner/Miner.h"
#include "p2p/NodeServer.h"
#include "p2p/QuorvelProtocolHandler.h"
#include "rpc/NodeRpcServer.h"

namespace FuzzSupport {

class IdleMinerHandler : public Quorvel::IMinerHandler {
public:
  bool get_block_template(Quorvel::Block&, const Quorvel::AccountPublicAddress&, uint64_t&, uint32_t&,
                          const Quorvel::BinaryArray&) override {
    return false;
  }
  bool handle_block_found(Quorvel::Block&) override { return false; }
};

class AnsweringRpcServer : public Quorvel::NodeRpcServer {
public:
  using NodeRpcServer::NodeRpcServer;
  void answer(const Quorvel::HttpRequest& request, Quorvel::HttpResponse& response) {
    processRequest(request, response);
  }
};

struct RpcNode {
  explicit RpcNode(System::Dispatcher& dispatcher, Logging::ILogger& logger)
      : core(Chain::get().makeCore(logger, false)),
        protocol(Chain::get().currency, dispatcher, *core, nullptr, logger),
        p2p(dispatcher, protocol, logger),
        m(minerHandler, logger),
        server(dispatcher, logger, *core, protocol, p2p, m) {
    protocol.set_p2p_endpoint(&p2p);
    core->set_quorvel_protocol(&protocol);
    server.setStopHandler([] {});
  }
  ~RpcNode() {
    m.stop();
    core->set_quorvel_protocol(nullptr);
  }

  std::unique_ptr<Quorvel::core> core;
  Quorvel::QuorvelProtocolHandler protocol;
  Quorvel::NodeServer p2p;
  IdleMinerHandler minerHandler;
  Quorvel::miner m;
  AnsweringRpcServer server;
};

}  // namespace FuzzSupport
