/*
 * Runs a node on a worker thread while its owner calls into it from another. The constructor
 * starts the worker and blocks on a promise that carries an empty string for success or the error
 * text. The worker builds the core, miner, protocol handler and server, stays in the server's run
 * loop until stopDaemon signals it, then tears everything down itself. The other operations use
 * the members the worker filled in, so they rely on that promise having been fulfilled and on
 * teardown not having begun.
 */
#include "functional-harness/InProcTestNode.h"

#include <stdexcept>

#include "Common/StringTools.h"
#include "Logging/ConsoleLogger.h"
#include "Logging/LoggerRef.h"
#include "core-storage/FileBlockchainStorage.h"
#include "core/Core.h"
#include "dispatcher/Dispatcher.h"
#include "miner/CoreMinerHandler.h"
#include "miner/Miner.h"
#include "node-client/InProcessNode.h"
#include "p2p-types/IpAddressText.h"
#include "p2p/NodeServer.h"
#include "p2p/QuorvelProtocolHandler.h"

using namespace Quorvel;

namespace Tests {

namespace {

// Keeps the miner's templates fresh as the chain changes, as the node program does.
class MinerRefresher : public ICoreObserver {
public:
  explicit MinerRefresher(miner& m) : m(m) {}
  void blockchainUpdated() override { m.on_block_chain_update(); }

private:
  // Not owned: the worker removes this observer from the core before it resets the miner.
  miner& m;
};

}  // namespace

InProcTestNode::InProcTestNode(const TestNodeConfiguration& cfg, const Currency& currency)
    : m_currency(currency), m_cfg(cfg) {
  std::promise<std::string> initPromise;
  std::future<std::string> initFuture = initPromise.get_future();
  m_thread = std::thread([this, &initPromise] { workerThread(initPromise); });
  std::string result = initFuture.get();
  if (!result.empty()) {
    // The destructor does not run when the constructor throws, and destroying a thread that is
    // still joinable would terminate the process.
    m_thread.join();
    throw std::runtime_error(result);
  }
}

InProcTestNode::~InProcTestNode() {
  // Owners stop their nodes first; one that did not (a failed run) must not leave a thread
  // running into freed members.
  stopDaemon();
  // stopDaemon returns false without joining when the worker has already torn the node down, for
  // instance after run() threw.
  if (m_thread.joinable()) {
    m_thread.join();
  }
}

void InProcTestNode::workerThread(std::promise<std::string>& initPromise) {
  // The dispatcher and the log are locals handed to the members built below, so both ways out of
  // this function reset those members before returning.
  System::Dispatcher dispatcher;
  Logging::ConsoleLogger log(Logging::Level(4));
  Logging::LoggerRef logger(log, "InProcTestNode");
  std::unique_ptr<MinerRefresher> refresher;
  try {
    auto storage = std::make_unique<FileBlockchainStorage>();
    storage->open(m_cfg.dataDirectory, m_currency.isTestnet() ? "testnet_" : "");
    // The same judgement of blocks as the node program, so the two kinds agree on every block.
    const CoreSettings settings = CoreSettings::node();
    core.reset(new Quorvel::core(m_currency, log, std::move(storage), settings));
    minerHandler.reset(new CoreMinerHandler(*core));
    blockMiner.reset(new miner(*minerHandler, log));
    protocol.reset(new QuorvelProtocolHandler(m_currency, dispatcher, *core, nullptr, log));
    p2pNode.reset(new NodeServer(dispatcher, *protocol, log));
    // The server takes the protocol handler in its constructor, so the link back can only be set
    // once both exist.
    protocol->set_p2p_endpoint(p2pNode.get());
    core->set_quorvel_protocol(protocol.get());
    refresher.reset(new MinerRefresher(*blockMiner));
    core->addObserver(refresher.get());

    NetNodeConfig p2pConfig;
    p2pConfig.setBindIp("127.0.0.1");
    p2pConfig.setBindPort(m_cfg.p2pBindPort);
    p2pConfig.setExternalPort(0);
    p2pConfig.setAllowLocalIp(false);
    p2pConfig.setHideMyPort(false);
    p2pConfig.setConfigFolder(m_cfg.dataDirectory);
    // The network id follows the currency: node programs started with --testnet are met only
    // by a testnet in-process node.
    p2pConfig.setTestnet(m_currency.isTestnet());
    std::vector<NetworkAddress> exclusiveNodes;
    for (const auto& peer : m_cfg.exclusivePeers) {
      NetworkAddress address{};
      if (!Common::parseIpAddressAndPort(address.ip, address.port, peer)) {
        throw std::runtime_error("Bad exclusive peer: " + peer);
      }
      exclusiveNodes.push_back(address);
    }
    p2pConfig.setExclusiveNodes(exclusiveNodes);
    if (!p2pNode->init(p2pConfig)) {
      throw std::runtime_error("Failed to init p2pNode");
    }
    if (!core->init()) {
      throw std::runtime_error("Core failed to initialize");
    }
    // This stays the last step of the try block: a later throw would reach the catch, which sets
    // the same promise again.
    initPromise.set_value(std::string());
  } catch (const std::exception& e) {
    logger(Logging::Level(1), Logging::DEFAULT) << "Failed to initialize: " << e.what();
    // A start can fail at any step, so what may not exist yet is tested before it is unlinked.
    if (core) {
      core->set_quorvel_protocol(nullptr);
      if (refresher) {
        core->removeObserver(refresher.get());
      }
    }
    if (protocol) {
      protocol->set_p2p_endpoint(nullptr);
    }
    p2pNode.reset();
    protocol.reset();
    blockMiner.reset();
    minerHandler.reset();
    core.reset();
    // Set after the resets, so the members are already released when the constructor wakes, joins
    // and throws this text.
    initPromise.set_value(e.what());
    return;
  }

  try {
    // Blocks until the server stops. The constructor may have returned by now, so an exception is
    // only logged and the normal teardown follows.
    p2pNode->run();
  } catch (const std::exception& e) {
    logger(Logging::Level(1), Logging::DEFAULT) << "exception in p2p::run: " << e.what();
  }

  blockMiner->stop();
  core->removeObserver(refresher.get());
  core->set_quorvel_protocol(nullptr);
  p2pNode->deinit();
  protocol->set_p2p_endpoint(nullptr);
  p2pNode.reset();
  protocol.reset();
  blockMiner.reset();
  minerHandler.reset();
  core.reset();
}

bool InProcTestNode::startMining(size_t threadsCount, const std::string& address) {
  AccountPublicAddress addr;
  m_currency.parseAccountAddressString(address, addr);
  return blockMiner->start(addr, threadsCount);
}

bool InProcTestNode::stopMining() {
  return blockMiner->stop();
}

bool InProcTestNode::stopDaemon() {
  // The worker resets p2pNode before it ends, so a second call returns false here instead of
  // joining twice.
  if (!p2pNode) {
    return false;
  }
  p2pNode->sendStopSignal();
  m_thread.join();
  return true;
}

bool InProcTestNode::getBlockTemplate(const std::string& minerAddress, Block& blockTemplate,
                                      uint64_t& difficulty) {
  AccountPublicAddress addr;
  m_currency.parseAccountAddressString(minerAddress, addr);
  uint32_t height = 0;
  BinaryArray extraNonce;
  return core->get_block_template(blockTemplate, addr, difficulty, height, extraNonce);
}

bool InProcTestNode::submitBlock(const std::string& block) {
  block_verification_context bvc{};
  BinaryArray blob = Common::fromHex(block);
  core->handle_incoming_block_blob(blob, bvc, true, true);
  // True only for a block that joined the main chain; the zeroed context leaves it false
  // otherwise.
  return bvc.addedToMainChain;
}

bool InProcTestNode::getTailBlockId(Crypto::Hash& tailBlockId) {
  tailBlockId = core->get_tail_id();
  return true;
}

bool InProcTestNode::makeINode(std::unique_ptr<INode>& node) {
  std::unique_ptr<INode> inprocNode(new InProcessNode(*core, *protocol));
  std::promise<std::error_code> p;
  std::future<std::error_code> f = p.get_future();
  inprocNode->init([&p](std::error_code ec) {
    // Setting the value wakes the caller, which may return and destroy p, so the promise is first
    // moved into the callback's own frame.
    std::promise<std::error_code> localPromise(std::move(p));
    localPromise.set_value(ec);
  });
  // A non-zero error code converts to true; the caller's pointer is then left as it was.
  if (f.get()) {
    return false;
  }
  node = std::move(inprocNode);
  return true;
}

uint64_t InProcTestNode::getLocalHeight() {
  return core->get_current_blockchain_height();
}

}  // namespace Tests
