// Drives a NodeRpcProxy against a node already running with its RPC on 127.0.0.1:18081:
// init and shutdown twice, a relay while shut down, init again, a relay while running, and a
// minute of notifications. Every outcome is logged; the exit status is always 0, so whether the
// proxy behaved is read from the log.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Chain/ChainRecords.h"
#include "Logging/ConsoleLogger.h"
#include "Logging/LoggerRef.h"
#include "node-client/NodeRpcProxy.h"

class NodeObserver : public Quorvel::INodeObserver {
public:
  NodeObserver(const std::string& name, Quorvel::NodeRpcProxy& nodeProxy, Logging::ILogger& log)
      : logger(log, "NodeObserver:" + name), m_name(name), m_nodeProxy(nodeProxy) {}

  void peerCountUpdated(size_t count) override {
    size_t peerCount = m_nodeProxy.getPeerCount();
    logger(Logging::INFO) << '[' << m_name << "] peerCountUpdated " << count << " = " << peerCount;
  }

  void localBlockchainUpdated(uint32_t height) override {
    uint32_t localHeight = m_nodeProxy.getLastLocalBlockHeight();
    logger(Logging::INFO) << '[' << m_name << "] localBlockchainUpdated " << height << " = " << localHeight;

    std::vector<uint64_t> amounts;
    amounts.push_back(100000000);
    auto outs =
        std::make_shared<std::vector<Quorvel::COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_outs_for_amount>>();
    // The callback keeps the result alive: the proxy fills it after this call has returned.
    m_nodeProxy.getRandomOutsByAmounts(std::move(amounts), 10, *outs, [outs, this](std::error_code ec) {
      if (ec) {
        logger(Logging::ERROR) << "failed to call getRandomOutsByAmounts: " << ec.message() << ':'
                               << ec.value();
      } else if (outs->size() == 1 && (*outs)[0].outs.size() == 10) {
        logger(Logging::INFO) << "getRandomOutsByAmounts called successfully";
      } else {
        logger(Logging::ERROR) << "getRandomOutsByAmounts returned invalid result";
      }
    });
  }

  void lastKnownBlockHeightUpdated(uint32_t height) override {
    uint32_t knownHeight = m_nodeProxy.getLastKnownBlockHeight();
    logger(Logging::INFO) << '[' << m_name << "] lastKnownBlockHeightUpdated " << height << " = "
                          << knownHeight;
  }

private:
  Logging::LoggerRef logger;
  std::string m_name;
  Quorvel::NodeRpcProxy& m_nodeProxy;
};

namespace {

// Destroyed before the observers (declared after them): takes them off the proxy and then
// shuts the proxy down, which answers every pending request (a random-outputs query may still
// be in flight, its callback pointing at an observer) while the observers still exist. The
// proxy itself stays initialised until this point, like the rest of main's objects.
class ObserversRelease {
public:
  ObserversRelease(Quorvel::NodeRpcProxy& proxy, std::vector<NodeObserver*> observers)
      : proxy(proxy), observers(std::move(observers)) {}
  ObserversRelease(const ObserversRelease&) = delete;
  ObserversRelease& operator=(const ObserversRelease&) = delete;
  ~ObserversRelease() {
    for (NodeObserver* observer : observers) {
      proxy.removeObserver(observer);
    }
    proxy.shutdown();
  }

private:
  Quorvel::NodeRpcProxy& proxy;
  std::vector<NodeObserver*> observers;
};

}  // namespace

int main() {
  Logging::ConsoleLogger log(Logging::DEBUGGING);
  Logging::LoggerRef logger(log, "main");

  Quorvel::NodeRpcProxy nodeProxy("127.0.0.1", 18081);

  NodeObserver observer1("obs1", nodeProxy, log);
  NodeObserver observer2("obs2", nodeProxy, log);
  nodeProxy.addObserver(&observer1);
  nodeProxy.addObserver(&observer2);
  ObserversRelease release(nodeProxy, {&observer2, &observer1});

  auto logShutdown = [&logger](bool stopped) {
    if (stopped) {
      logger(Logging::INFO, Logging::BRIGHT_GREEN) << "shutdown";
    } else {
      logger(Logging::ERROR, Logging::DEFAULT) << "shutdown error";
    }
  };
  auto initCallback = [&logger]() -> std::function<void(std::error_code)> {
    return [&logger](std::error_code ec) {
      if (ec) {
        logger(Logging::ERROR, Logging::DEFAULT) << "init error: " << ec.message() << ':' << ec.value();
      } else {
        logger(Logging::INFO, Logging::BRIGHT_GREEN) << "initialized";
      }
    };
  };
  auto relayCallback = [&logger]() -> std::function<void(std::error_code)> {
    return [&logger](std::error_code ec) {
      if (ec) {
        logger(Logging::ERROR, Logging::DEFAULT)
            << "failed to call relayTransaction: " << ec.message() << ':' << ec.value();
      } else {
        logger(Logging::INFO, Logging::DEFAULT) << "relayTransaction called successfully";
      }
    };
  };

  nodeProxy.init(initCallback());
  std::this_thread::sleep_for(std::chrono::seconds(5));
  logShutdown(nodeProxy.shutdown());

  nodeProxy.init(initCallback());
  std::this_thread::sleep_for(std::chrono::seconds(5));
  logShutdown(nodeProxy.shutdown());

  Quorvel::Transaction tx;
  nodeProxy.relayTransaction(tx, relayCallback());

  nodeProxy.init(initCallback());
  std::this_thread::sleep_for(std::chrono::seconds(5));
  nodeProxy.relayTransaction(tx, relayCallback());

  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}
