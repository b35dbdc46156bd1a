/*
 * Builds a node that tests can reach over loopback. Blocks and pool transactions go into an
 * in-memory core on the constructing thread; a dispatcher thread then creates the protocol handler
 * and the server around that core and runs the server loop. Handler and server refer to each other
 * and the handler uses the core, so teardown stops the loop first and then takes the pieces apart
 * in reverse order.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "System/ContextGroup.h"
#include "core/BlockchainStorage.h"
#include "core/Core.h"
#include "core/CoreTestChain.h"
#include "p2p/NodeServer.h"
#include "p2p/QuorvelProtocolHandler.h"
#include "rpc/DispatcherThread.h"

namespace TestSupport {

using namespace Quorvel;

// A whole node in memory (core, protocol handler, peer-to-peer server) on its own thread,
// started from a chain the test hands in. Its core runs `settings` (by default the replay
// rules: fixed difficulty, no timestamp checks).
struct ChainNode {
  static NodeServer::Limits defaultLimits() {
    NodeServer::Limits limits;
    limits.timedSyncInterval = std::chrono::milliseconds(500);
    limits.connectRetry = std::chrono::milliseconds(100);
    return limits;
  }

  // `chain` must not be empty: its first block starts the storage and the rest must each extend
  // the main chain. `currency` is kept by reference, so it has to outlive the node.
  ChainNode(const Currency& currency, const std::vector<Block>& chain, std::vector<uint16_t> exclusive = {},
            const std::vector<Transaction>& pool = {}, uint16_t bindPort = 0,
            NodeServer::Limits limits = defaultLimits(), const CoreSettings& settings = CoreSettings())
      : core(currency, logger, std::unique_ptr<IBlockchainStorage>(new MemoryBlockchainStorage()), settings) {
    EXPECT_TRUE(core.initWithFirstBlock(chain.front()));
    for (size_t i = 1; i < chain.size(); ++i) {
      block_verification_context bvc{};
      core.handle_incoming_block(chain[i], bvc, false, false);
      EXPECT_TRUE(bvc.addedToMainChain) << "block " << i;
    }
    for (const auto& tx : pool) {
      tx_verification_context tvc{};
      core.handle_incoming_tx(toBinaryArray(tx), tvc, false);
      EXPECT_TRUE(tvc.addedToPool);
    }
    thread.reset(new DispatcherThread(
        [this, &currency, exclusive, bindPort, limits](System::Dispatcher& dispatcher) {
          handler.reset(new QuorvelProtocolHandler(currency, dispatcher, core, nullptr, logger));
          server.reset(new NodeServer(dispatcher, *handler, logger));
          server->setLimits(limits);
          handler->set_p2p_endpoint(server.get());
          core.set_quorvel_protocol(handler.get());
          NetNodeConfig config;
          config.setBindIp("127.0.0.1");
          config.setBindPort(bindPort);
          config.setTestnet(true);
          std::vector<NetworkAddress> peers;
          for (uint16_t port : exclusive) {
            peers.push_back(NetworkAddress{0x0100007f, port});
          }
          config.setExclusiveNodes(peers);
          if (!server->init(config)) {
            throw std::runtime_error("init failed");
          }
          // With `bindPort` 0 the system picks a free port, so the real number is known only after
          // init().
          port = server->getPort();
          runner.reset(new System::ContextGroup(dispatcher));
          runner->spawn([this] { server->run(); });
        },
        [this] {
          // run() must return before the objects it uses go. The core lets go of the handler
          // before the handler is destroyed, and the server goes before the handler it was built
          // on.
          server->sendStopSignal();
          runner->wait();
          core.set_quorvel_protocol(nullptr);
          runner.reset();
          server.reset();
          handler.reset();
        }));
  }

  ~ChainNode() { thread.reset(); }

  Crypto::Hash tail() { return core.get_tail_id(); }

  // Polls `condition` (any thread) every 20 ms for up to `seconds`.
  template <typename F>
  static bool waitFor(F condition, int seconds = 10) {
    // Fifty polls a second, so the default 10 s gives 500; time spent inside `condition` comes on
    // top.
    for (int i = 0; i < seconds * 50; ++i) {
      if (condition()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Declared before `core`, which is constructed with it and destroyed before it.
  CoreTests::NullLogger logger;
  Quorvel::core core;
  std::unique_ptr<QuorvelProtocolHandler> handler;
  std::unique_ptr<NodeServer> server;
  std::unique_ptr<System::ContextGroup> runner;
  std::unique_ptr<DispatcherThread> thread;
  uint16_t port = 0;
};

}  // namespace TestSupport
