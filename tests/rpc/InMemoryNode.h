/*
 * Wires a chain core, its protocol handler and two servers together so that a test can reach them
 * through rpcPort. The constructor initialises the chain, then gives DispatcherThread two lambdas
 * that share the members through this: one builds the network objects in dependency order, the
 * other dismantles them.
 */
#pragma once

#include <memory>
#include <stdexcept>

#include "Logging/LoggerRef.h"
#include "System/ContextGroup.h"
#include "chain/Currency.h"
#include "core/Core.h"
#include "miner/CoreMinerHandler.h"
#include "miner/Miner.h"
#include "p2p/NodeServer.h"
#include "p2p/QuorvelProtocolHandler.h"
#include "rpc/DispatcherThread.h"
#include "rpc/NodeRpcServer.h"

namespace TestSupport {

// A node in memory on 127.0.0.1: a replay core on the currency's genesis block, its protocol
// handler, peer-to-peer server and RPC server on one dispatcher thread; both ports chosen by
// the system. REQUIRES: currency and logger outlive it.
struct InMemoryNode {
  InMemoryNode(const Quorvel::Currency& currency, Logging::ILogger& logger)
      : chain(currency, logger), minerHandler(chain), blockMiner(minerHandler, logger) {
    chain.init();
    thread.reset(new DispatcherThread(
        [this, &currency, &logger](System::Dispatcher& dispatcher) {
          handler.reset(new Quorvel::QuorvelProtocolHandler(currency, dispatcher, chain, nullptr, logger));
          server.reset(new Quorvel::NodeServer(dispatcher, *handler, logger));
          // The server needs the handler at construction, so the handler can learn of the server
          // only afterwards.
          handler->set_p2p_endpoint(server.get());
          chain.set_quorvel_protocol(handler.get());
          Quorvel::NetNodeConfig config;
          config.setBindIp("127.0.0.1");
          config.setBindPort(0);
          config.setTestnet(true);
          if (!server->init(config)) {
            throw std::runtime_error("InMemoryNode: the peer-to-peer server did not start");
          }
          rpc.reset(new Quorvel::NodeRpcServer(dispatcher, logger, chain, *handler, *server, blockMiner));
#if defined(QUORVEL_TIME_FACTOR) && QUORVEL_TIME_FACTOR > 1
          // A sanitizer build reads a pool's worth of ids several times slower.
          Quorvel::HttpServer::Limits limits;
          // The limits are multiplied, so a factor of 3 triples each one; with the macro undefined
          // or 1, the defaults stay.
          limits.requestTimeout *= QUORVEL_TIME_FACTOR;
          limits.headTimeout *= QUORVEL_TIME_FACTOR;
          limits.largeBodyWait *= QUORVEL_TIME_FACTOR;
          limits.largeBodyLag *= QUORVEL_TIME_FACTOR;
          rpc->setLimits(limits);
#endif
          rpc->start("127.0.0.1", 0);
          // Port 0 was requested, so the real number can be read only after start.
          rpcPort = rpc->getPort();
          runner.reset(new System::ContextGroup(dispatcher));
          // Running in its own context lets this lambda return while the server keeps going.
          runner->spawn([this] { server->run(); });
        },
        [this] {
          server->sendStopSignal();
          // run() must have returned before the server it uses is destroyed.
          runner->wait();
          rpc->stop();
          // The chain outlives the handler, so its raw pointer is cleared before the handler goes.
          chain.set_quorvel_protocol(nullptr);
          runner.reset();
          rpc.reset();
          server.reset();
          handler.reset();
        }));
  }
  // Both lambdas use the members, so the thread goes before any of them.
  ~InMemoryNode() { thread.reset(); }

  Quorvel::core chain;
  Quorvel::CoreMinerHandler minerHandler;
  Quorvel::miner blockMiner;
  std::unique_ptr<Quorvel::QuorvelProtocolHandler> handler;
  std::unique_ptr<Quorvel::NodeServer> server;
  std::unique_ptr<Quorvel::NodeRpcServer> rpc;
  std::unique_ptr<System::ContextGroup> runner;
  std::unique_ptr<DispatcherThread> thread;
  uint16_t rpcPort = 0;
};

}  // namespace TestSupport
