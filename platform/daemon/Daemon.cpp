// The node program: core with file storage, protocol handler, peer-to-peer server, RPC server
// and miner on one dispatcher thread; a signal thread turns SIGTERM and SIGINT into a stop.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "Logging/LoggerRef.h"
#include "Logging/StreamLogger.h"
#include "Serialization/BinarySerializationTools.h"
#include "System/ContextGroup.h"
#include "chain/Currency.h"
#include "chain/QuorvelConfig.h"
#include "core-storage/DataDirectoryLock.h"
#include "core-storage/FileBlockchainStorage.h"
#include "core/Core.h"
#include "daemon/DaemonOptions.h"
#include "dispatcher/Dispatcher.h"
#include "logging/LoggerGroup.h"
#include "miner/CoreMinerHandler.h"
#include "p2p/NodeServer.h"
#include "p2p/QuorvelProtocolHandler.h"
#include "rpc/NodeRpcServer.h"

using namespace Quorvel;

namespace {

// A program started with descriptors 0-2 closed must not hand them to the first files and
// sockets it opens (a log line would then go into a socket).
void reopenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      int devNull = open("/dev/null", O_RDWR);
      if (devNull >= 0 && devNull != fd) {
        dup2(devNull, fd);
        close(devNull);
      }
    }
  }
}

// Tells the miner to take a new template whenever the chain changes.
class MinerRefresher : public ICoreObserver {
public:
  explicit MinerRefresher(miner& m) : m(m) {}
  void blockchainUpdated() override { m.on_block_chain_update(); }

private:
  miner& m;
};

// Reports at INFO how far the chain is behind the highest height peers announced, at most
// every few seconds while it is behind (the protocol handler reports the first catch-up).
class SyncProgress : public ICoreObserver {
public:
  SyncProgress(core& node, const IQuorvelProtocolQuery& protocol, Logging::ILogger& log)
      : node(node), protocol(protocol), logger(log, "sync") {}
  void blockchainUpdated() override {
    const uint32_t target = protocol.getObservedHeight();
    const uint32_t height = node.get_current_blockchain_height();
    if (height >= target) {
      return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (reported && now - lastReport < std::chrono::seconds(5)) {
      return;
    }
    reported = true;
    lastReport = now;
    logger(Logging::INFO) << "Synchronizing: " << height << " of " << target << " blocks ("
                          << static_cast<uint64_t>(height) * 100 / target << "%)";
  }

private:
  core& node;
  const IQuorvelProtocolQuery& protocol;
  Logging::LoggerRef logger;
  std::mutex mutex;
  bool reported = false;                           // guarded by mutex
  std::chrono::steady_clock::time_point lastReport;  // guarded by mutex
};

int runNode(const DaemonOptions& options, Logging::ILogger& log) {
  Logging::LoggerRef logger(log, "daemon");
  Currency currency = CurrencyBuilder(log).testnet(options.testnet).currency();

  auto storage = std::make_unique<FileBlockchainStorage>();
  // The block files carry the currency's names ("testnet_blocks.dat", "testnet_blockindexes.dat").
  const std::string prefix = currency.isTestnet() ? "testnet_" : "";
  size_t loaded = 0;
  try {
    loaded = storage->open(options.dataDir, prefix);
  } catch (const std::exception& e) {
    logger(Logging::ERROR) << "Cannot load the chain: " << e.what();
    return 1;
  }
  if (storage->droppedAtOpen() != 0) {
    logger(Logging::WARNING) << storage->describeCut();
  }
  // A new data directory has nothing to report; a chain that was there is counted.
  if (loaded != 0 || storage->droppedAtOpen() != 0) {
    logger(Logging::INFO) << storage->describeLoad();
  }
  // Proof of work, timestamps and the bounds on pool and alternative blocks: a download for
  // each incoming slot and each peer of our own.
  const CoreSettings settings = CoreSettings::node(std::max<uint32_t>(
      CoreSettings::kNodePeers,
      static_cast<uint32_t>(NodeServer::Limits().maxIncoming + options.exclusiveNodes.size())));
  core node(currency, log, std::move(storage), settings);
  if (!node.init()) {
    logger(Logging::ERROR) << "Core failed to initialize";
    return 1;
  }
  const std::string poolFile = options.dataDir + "/" + currency.txPoolFileName();
  std::vector<std::vector<uint8_t>> poolBlobs;
  if (loadBlobList(poolFile, poolBlobs)) {
    for (const auto& blob : poolBlobs) {
      tx_verification_context tvc{};
      node.handle_incoming_tx(blob, tvc, false);
    }
    logger(Logging::DEBUGGING) << "Reloaded " << node.get_pool_transactions_count() << " pool transaction(s)";
  }

  System::Dispatcher dispatcher;
  QuorvelProtocolHandler handler(currency, dispatcher, node, nullptr, log);
  NodeServer p2p(dispatcher, handler, log);
  NodeServer::Limits limits;
  limits.connectTimeout = std::chrono::milliseconds(1000);
  p2p.setLimits(limits);
  handler.set_p2p_endpoint(&p2p);
  node.set_quorvel_protocol(&handler);
  CoreMinerHandler minerHandler(node);
  miner blockMiner(minerHandler, log);
  blockMiner.setBlockInterval(std::chrono::milliseconds(options.miningIntervalMs));
  MinerRefresher refresher(blockMiner);
  node.addObserver(&refresher);
  SyncProgress progress(node, handler, log);
  node.addObserver(&progress);
  // A chain that cannot be stored (a full disk) is the node's own trouble: stop mining and
  // stop the node, with the chain as stored and a non-zero status.
  std::atomic<bool> storageFailed{false};
  node.setStorageFailureHandler([&](const std::string&) {
    if (!storageFailed.exchange(true)) {
      blockMiner.halt();
      p2p.sendStopSignal();
    }
  });

  NetNodeConfig netConfig;
  netConfig.setBindIp(options.p2pBindIp);
  netConfig.setBindPort(options.p2pBindPort);
  netConfig.setTestnet(options.testnet);
  netConfig.setConfigFolder(options.dataDir);
  netConfig.setExclusiveNodes(options.exclusiveNodes);
  int status = 0;
  if (!p2p.init(netConfig)) {
    logger(Logging::ERROR) << "Failed to init p2pNode";
    status = 1;
  }
  NodeRpcServer rpc(dispatcher, log, node, handler, p2p, blockMiner);
  rpc.setStopHandler([&p2p] { p2p.sendStopSignal(); });
  if (status == 0) {
    try {
      rpc.start(options.rpcBindIp, options.rpcBindPort);
    } catch (const std::exception& e) {
      logger(Logging::ERROR) << "Failed to start the RPC server: " << e.what();
      status = 1;
    }
  }

  // SIGTERM and SIGINT arrive at this thread only (blocked everywhere else).
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  std::atomic<bool> finished{false};
  std::thread signalThread([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    if (!finished) {
      logger(Logging::INFO) << "Signal " << signal << ": stopping";
      p2p.sendStopSignal();
    }
  });

  if (status == 0) {
    logger(Logging::INFO) << QUORVEL_NAME << "d started: data directory " << options.dataDir << ", height "
                          << node.get_current_blockchain_height() << ", RPC on " << options.rpcBindIp << ":"
                          << rpc.getPort() << ", peers on " << netConfig.getBindIp() << ":" << p2p.getPort();
    p2p.run();
  }
  if (storageFailed) {
    logger(Logging::ERROR) << "Stopping: the chain cannot be stored in " << options.dataDir
                           << "; it stays at " << node.get_current_blockchain_height()
                           << " block(s). Free space there and start again";
    status = 1;
  } else {
    logger(Logging::INFO) << "Stopping";
  }
  blockMiner.stop();
  rpc.stop();
  node.setStorageFailureHandler(nullptr);
  node.removeObserver(&progress);
  node.removeObserver(&refresher);
  node.set_quorvel_protocol(nullptr);
  p2p.deinit();
  std::vector<std::vector<uint8_t>> pool;
  for (const auto& tx : node.getPoolTransactions()) {
    pool.push_back(toBinaryArray(tx));
  }
  if (!saveBlobList(poolFile, pool)) {
    logger(Logging::WARNING) << "Could not save the pool to " << poolFile;
  }
  // Wake the signal thread if no signal came.
  finished = true;
  pthread_kill(signalThread.native_handle(), SIGTERM);
  signalThread.join();
  logger(Logging::INFO) << "Stopped";
  return status;
}

}  // namespace

int main(int argc, char* argv[]) {
  reopenStandardDescriptors();
  signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  DaemonOptions options;
  std::string error;
  if (!parseDaemonOptions(argc, argv, options, error)) {
    std::cerr << QUORVEL_NAME << "d: " << error << std::endl;
    return 1;
  }
  if (options.help) {
    return 0;
  }
  // A file size limit must end in a write error the node reports, not in a killed process.
  signal(SIGXFSZ, SIG_IGN);
  // Two nodes writing one chain would corrupt it: the second one refuses before it touches
  // anything in the directory.
  DataDirectoryLock dataLock;
  if (!dataLock.acquire(options.dataDir, std::string(QUORVEL_NAME) + "d.lock", error)) {
    std::cerr << QUORVEL_NAME << "d: " << error << std::endl;
    return 1;
  }
  Logging::LoggerGroup log(Logging::TRACE);
  std::ofstream logStream;
  Logging::StreamLogger fileLogger(static_cast<Logging::Level>(options.logLevel));
  if (!options.logFile.empty()) {
    std::string path = options.logFile[0] == '/' ? options.logFile : options.dataDir + "/" + options.logFile;
    logStream.open(path, std::ios::app);
    if (!logStream) {
      std::cerr << QUORVEL_NAME << "d: cannot open the log file " << path << std::endl;
      return 1;
    }
    fileLogger.attachToStream(logStream);
    log.addLogger(fileLogger);
  }
  Logging::StreamLogger consoleLogger(std::cout, static_cast<Logging::Level>(std::min<int>(options.logLevel, Logging::INFO)));
  log.addLogger(consoleLogger);
  try {
    return runNode(options, log);
  } catch (const std::exception& e) {
    Logging::LoggerRef(log, "daemon")(Logging::FATAL) << "Fatal: " << e.what();
    return 1;
  }
}
