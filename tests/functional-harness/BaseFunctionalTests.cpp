/*
 * Builds a network of test daemons on the loopback address, as child processes, inside this
 * process or mixed, and lets tests mine, make wallets and wait for peers or pool contents. A
 * launch with child processes first takes down the previous network, then starts the nodes by
 * index, waits for them to answer and builds a node client and working wallet on node 0. A node's
 * index fixes its ports, data directory and peers, and is also its slot in the list of handles and
 * in the list of process ids, where id 0 means no process to reap. Teardown runs the other way:
 * wallet, node client, daemons, then the reaping of processes, and a process that ended badly ends
 * the whole run with exit status 1. Library callbacks for peers and pools don't touch dispatcher
 * events directly but post a procedure to the dispatcher.
 */
#include "functional-harness/BaseFunctionalTests.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Common/StringTools.h"
#include "Common/VectorOutputStream.h"
#include "Serialization/BinaryOutputStreamSerializer.h"
#include "System/ContextGroup.h"
#include "System/InterruptedException.h"
#include "chain-records/ChainRecordSerialization.h"
#include "chain/QuorvelConfig.h"
#include "dispatcher/Event.h"
#include "dispatcher/Timer.h"
#include "functional-harness/CLogger.h"
#include "functional-harness/InProcTestNode.h"
#include "functional-harness/RPCTestNode.h"
#include "functional-harness/SanitizerReports.h"
#include "wallet/WalletLegacy.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace Tests {
namespace Common {

// Used twice: as the file name looked up in the daemon directory and as argv[0] of the started
// program.
const std::string DAEMON_FILENAME = std::string(Quorvel::QUORVEL_NAME) + "d";

namespace {

// Node i listens on base + i, so node 3 uses RPC port 9203 and P2P port 9003. The bases are 200
// apart, so at index 200 the P2P ports would run into the RPC range.
const uint16_t RPC_BASE_PORT = 9200;
const uint16_t P2P_BASE_PORT = 9000;
// The one-second pause is skipped after the last poll, so 121 polls span about 120 seconds, and
// the 91 pool reads below about 90.
const size_t READINESS_POLLS = 121;
const size_t POOL_SIZE_ATTEMPTS = 91;
const std::string WALLET_PASSWORD = "vorn";

std::string peerText(size_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

void logLine(const std::string& text, int level) {
  CLogger::Instance().Log(text, level, 0);
}

// State of one peer-count wait. Shared with the procedures handed to the dispatcher, so one that
// arrives late finds it alive; the event is only ever touched on the dispatcher's thread.
struct PeerCountState {
  explicit PeerCountState(System::Dispatcher& dispatcher) : event(dispatcher) {}
  System::Event event;
  // Set before the event is, so whoever wakes from the event can already tell a timeout from a
  // matching count.
  bool timedOut = false;
  // Opens and closes the gate for posted counts: while it is false a procedure leaves the event
  // alone, and expectedPeerCount has no meaning yet.
  bool waiting = false;
  size_t expectedPeerCount = 0;
};

class PeerCountWaiter : public Quorvel::INodeObserver {
public:
  PeerCountWaiter(System::Dispatcher& dispatcher, std::shared_ptr<PeerCountState> state)
      : dispatcher(dispatcher), state(std::move(state)) {}
  ~PeerCountWaiter() override {}

  void peerCountUpdated(size_t count) override {
    // The copy moves into the procedure, so this library thread keeps no share of the state.
    dispatcher.remoteSpawn([state = state, count] {
      // The count must match exactly. A jump from 1 to 3 peers doesn't release a wait for 2.
      if (state->waiting && count == state->expectedPeerCount) {
        state->event.set();
      }
    });
  }

private:
  System::Dispatcher& dispatcher;
  std::shared_ptr<PeerCountState> state;
};

class PoolUpdateWaiter : public Quorvel::INodeObserver {
public:
  PoolUpdateWaiter(System::Dispatcher& dispatcher, std::shared_ptr<System::Event> event)
      : dispatcher(dispatcher), event(std::move(event)) {}
  ~PoolUpdateWaiter() override {}

  void poolChanged() override {
    // The procedure owns a share of the event, so it can still run after this observer is gone.
    // The dispatcher is held by reference and has to outlive the observer.
    dispatcher.remoteSpawn([event = event] { event->set(); });
  }

private:
  System::Dispatcher& dispatcher;
  std::shared_ptr<System::Event> event;
};

// Uses a mutex and condition variable because mineBlock blocks its whole thread while waiting. The
// dispatcher can't run in that time, so the notification has to come from another thread.
struct CoinbaseSignal {
  std::mutex mutex;
  std::condition_variable condition;
  bool coinbaseSeen = false;
};

class WaitForCoinBaseObserver : public Quorvel::IWalletLegacyObserver {
public:
  WaitForCoinBaseObserver(std::shared_ptr<CoinbaseSignal> signal, Quorvel::IWalletLegacy& wallet)
      : signal(std::move(signal)), wallet(wallet) {}
  ~WaitForCoinBaseObserver() override {}

  // Looks the transaction up in the wallet by its id and raises the flag for a coinbase only, so
  // an ordinary incoming payment doesn't end the wait.
  void externalTransactionCreated(size_t transactionId) override {
    Quorvel::WalletLegacyTransaction transaction;
    wallet.getTransaction(transactionId, transaction);
    if (transaction.isCoinbase) {
      std::lock_guard<std::mutex> lock(signal->mutex);
      signal->coinbaseSeen = true;
      signal->condition.notify_one();
    }
  }

private:
  std::shared_ptr<CoinbaseSignal> signal;
  Quorvel::IWalletLegacy& wallet;
};

// Adds an observer for the lifetime of the guard, so that every way out of a wait removes it
// before the observer dies.
template <typename Subject, typename Observer>
class ObserverGuard {
public:
  // Declare the guard after the observer: locals are destroyed in reverse order, so the removal
  // then comes first. The subject must outlive the guard.
  ObserverGuard(Subject& subject, Observer* observer) : subject(subject), observer(observer) {
    subject.addObserver(observer);
  }
  ~ObserverGuard() { subject.removeObserver(observer); }
  // A copy would remove the same observer a second time.
  ObserverGuard(const ObserverGuard&) = delete;
  ObserverGuard& operator=(const ObserverGuard&) = delete;

private:
  Subject& subject;
  Observer* observer;
};

// One answer of getPoolSymmetricDifference: its out-values live here, shared with the callback,
// so an answer that comes after the wait gave up writes into live memory.
struct PoolRequest {
  explicit PoolRequest(System::Dispatcher& dispatcher) : event(dispatcher) {}
  System::Event event;
  // Written by the callback before it posts the procedure that sets the event, so the waiter reads
  // it only after waking.
  std::error_code result;
  bool chainIsCurrent = false;
  std::vector<std::unique_ptr<Quorvel::ITransactionReader>> added;
  std::vector<Crypto::Hash> deleted;
};

// Waits on the dispatcher until `event` is set or `limit` has passed; false on the latter.
bool waitEventFor(System::Dispatcher& dispatcher, System::Event& event, std::chrono::milliseconds limit) {
  // A second context sleeps for the limit and then sets the same event, so one wait covers both
  // outcomes and this flag tells them apart.
  bool timedOut = false;
  System::ContextGroup timeout(dispatcher);
  timeout.spawn([&] {
    System::Timer timer(dispatcher);
    try {
      timer.sleep(limit);
      timedOut = true;
      event.set();
    } catch (const System::InterruptedException&) {
    }
  });
  event.wait();
  // When the event came first, the interrupt cuts the sleep short. The wait after it is needed
  // because the context uses this function's locals by reference.
  timeout.interrupt();
  timeout.wait();
  return !timedOut;
}

// Turns a raw waitpid status into text: exit code 3 gives "exited with status 3", a SIGKILL gives
// "was ended by signal 9".
std::string describeStatus(int rawStatus) {
  if (WIFEXITED(rawStatus)) {
    return "exited with status " + std::to_string(WEXITSTATUS(rawStatus));
  }
  if (WIFSIGNALED(rawStatus)) {
    return "was ended by signal " + std::to_string(WTERMSIG(rawStatus));
  }
  return "ended abnormally";
}

}  // namespace

// Block timestamps start 31536000 seconds, or 365 days, before now, which leaves
// prepareAndSubmitBlock room to move them forward with each block. An empty data or daemon
// directory means the current one.
BaseFunctionalTests::BaseFunctionalTests(System::Dispatcher& dispatcher, const Quorvel::Currency& currency,
                                         const BaseFunctionalTestsConfig& config)
    : dispatcher(dispatcher),
      harnessCurrency(currency),
      logger(Logging::DEBUGGING),
      nextTimestamp(static_cast<uint64_t>(std::time(nullptr)) - 31536000),
      topology(Topology::line),
      nodeCount(1),
      launchConfig(config),
      dataRoot(config.dataDir.empty() ? "." : config.dataDir),
      daemonDirectory(config.daemonDir.empty() ? "." : config.daemonDir) {}

BaseFunctionalTests::~BaseFunctionalTests() {
  // Exceptions are caught and logged because one leaving a destructor would end the program. The
  // clients have their own try block, so a failure there doesn't keep the network from being
  // stopped.
  try {
    releaseClients();
  } catch (const std::exception& e) {
    logLine(std::string("shutting the working wallet and node client down: ") + e.what(), CLogger::ERROR);
  }
  try {
    stopTestnet();
    // Processes without a handle (none in normal use) are asked to stop by signal.
    std::vector<int> failed;
    // stopTestnet returns at once when there are no node handles, without looking at the process
    // ids, so any that remain are dealt with here.
    for (size_t i = 0; i < daemonPids.size(); ++i) {
      if (daemonPids[i] != 0) {
        ::kill(daemonPids[i], SIGTERM);
        if (!reapProcess(i, daemonPids[i])) {
          failed.push_back(daemonPids[i]);
        }
        // Cleared before abandonRun, which reaps each id that is not 0 and would otherwise wait
        // for this process twice.
        daemonPids[i] = 0;
      }
    }
    if (!failed.empty()) {
      abandonRun(failed);
    }
  } catch (const std::exception& e) {
    logLine(std::string("stopping the test network: ") + e.what(), CLogger::ERROR);
  }
  // Not reached when abandonRun ended the process, so a run that failed that way keeps its node
  // directories and logs.
  removeMadeDirectories();
}

std::string BaseFunctionalTests::nodeDataDirectory(size_t index) const {
  return dataRoot + "/node" + std::to_string(index);
}

// Gives the peers a node is told to connect to, each link being named at one end. With four nodes,
// a ring is 0 to 1, 1 to 2, 2 to 3 and 3 to 0; a line is 1 to 0, 2 to 1 and 3 to 2; in a star node
// 0 names 1, 2 and 3 and the others name nobody.
std::vector<std::string> BaseFunctionalTests::exclusivePeers(size_t index) const {
  std::vector<std::string> peers;
  size_t n = nodeCount;
  switch (topology) {
    case Topology::ring:
      // Keeps the modulo below from dividing by zero.
      if (n != 0) {
        peers.push_back(peerText(P2P_BASE_PORT + (index + 1) % n));
      }
      break;
    case Topology::line:
      // Node 0 has no predecessor; without the check it would name port 8999.
      if (index > 0) {
        peers.push_back(peerText(P2P_BASE_PORT + index - 1));
      }
      break;
    case Topology::star:
      if (index == 0) {
        for (size_t j = 1; j < n; ++j) {
          peers.push_back(peerText(P2P_BASE_PORT + j));
        }
      }
      break;
  }
  return peers;
}

// The configured list overrides the default program by position. With two entries and four nodes,
// nodes 2 and 3 run the default daemon, so one network can mix programs.
std::string BaseFunctionalTests::nodeProgramPath(size_t index) const {
  if (launchConfig.daemons.size() > index) {
    return launchConfig.daemons[index];
  }
  return (fs::path(daemonDirectory) / DAEMON_FILENAME).string();
}

void BaseFunctionalTests::makeDataDirectory(size_t index) {
  std::string directory = nodeDataDirectory(index);
  // True only when the directory is new, so one that already existed is not recorded and
  // removeMadeDirectories leaves it alone, and a restarted node is not recorded twice. Only the
  // last path level is created: the data root must exist, or this throws.
  if (fs::create_directory(directory)) {
    madeDirectories.push_back(directory);
  }
}

void BaseFunctionalTests::writeDaemonConf(size_t index) const {
  std::ofstream file(nodeDataDirectory(index) + "/daemon.conf", std::ios::trunc);
  file << "rpc-bind-port=" << RPC_BASE_PORT + index << std::endl;
  file << "p2p-bind-port=" << P2P_BASE_PORT + index << std::endl;
  file << "log-level=4" << std::endl;
  file << "log-file=test_" << Quorvel::QUORVEL_NAME << "d_" << index << ".log" << std::endl;
  for (const std::string& peer : exclusivePeers(index)) {
    file << "add-exclusive-node=" << peer << std::endl;
  }
}

// Forks and runs one daemon, then returns without waiting for it to answer; that is the job of
// waitDaemonReady. The handle list must already have a slot for the index, which
// prepareProgramLaunch provides. After stopNode the same index can be started again.
void BaseFunctionalTests::startNode(size_t index) {
  if (index >= nodeCount || index >= nodeDaemons.size()) {
    throw std::runtime_error("Invalid node index");
  }
  if (index < daemonPids.size() && daemonPids[index] != 0) {
    // Its handle and process id would be lost, and the new program could not take the ports.
    throw std::runtime_error("node " + std::to_string(index) + " is still running: stop it first");
  }
  makeDataDirectory(index);
  writeDaemonConf(index);

  std::string path = nodeProgramPath(index);
  // Checked before the fork, so a missing program is an exception here rather than a child that
  // dies.
  if (!fs::exists(path)) {
    throw std::runtime_error("daemon binary wasn't found");
  }

  // Everything the child needs is made before the fork: between fork and exec a child of a
  // process with other threads may only make async-signal-safe calls.
  std::vector<std::string> arguments = {
      DAEMON_FILENAME, "--testnet", "--data-dir=" + nodeDataDirectory(index), "--config-file=daemon.conf"};
  // These pointers lead into the strings of `arguments`, so that vector must not change or go away
  // before the exec. The same holds for envp and `environment`.
  std::vector<char*> argv;
  for (std::string& argument : arguments) {
    argv.push_back(&argument[0]);
  }
  argv.push_back(nullptr);
  // Its standard error is closed below: sanitizer reports go to a file in its data directory.
  std::vector<std::string> environment = environmentWithReportPath(reportPrefixIn(nodeDataDirectory(index)));
  std::vector<char*> envp;
  for (std::string& entry : environment) {
    envp.push_back(&entry[0]);
  }
  envp.push_back(nullptr);
  // The child reports a failed exec through this pipe; a successful exec closes it.
  int execReport[2];
  if (::pipe2(execReport, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot start node " + std::to_string(index) +
                             ": pipe: " + std::strerror(errno));
  }
  logLine(path, CLogger::INFO);
  pid_t pid = ::fork();
  if (pid == -1) {
    // Saved first, since the close calls may overwrite errno.
    int error = errno;
    ::close(execReport[0]);
    ::close(execReport[1]);
    throw std::runtime_error("cannot start node " + std::to_string(index) +
                             ": fork: " + std::strerror(error));
  }
  if (pid == 0) {
    ::close(1);
    ::close(2);
    ::execve(path.c_str(), argv.data(), envp.data());
    // Reached only when the exec failed. The child sends the error number to the parent and
    // aborts, so it never returns into the test code it was forked from.
    int error = errno;
    ssize_t written = ::write(execReport[1], &error, sizeof(error));
    (void)written;
    ::abort();
  }
  ::close(execReport[1]);
  // The parent has just closed its own write end; while that stayed open, the read below could not
  // see the end of the pipe. The read then returns 0 bytes once the exec succeeds, or a whole int
  // if it failed.
  int execError = 0;
  ssize_t got;
  do {
    got = ::read(execReport[0], &execError, sizeof(execError));
  } while (got == -1 && errno == EINTR);
  ::close(execReport[0]);
  // A failed exec is only logged here. The process id is still recorded below, so waitDaemonReady
  // finds the ended child and stops the run.
  if (got == static_cast<ssize_t>(sizeof(execError))) {
    logLine("node " + std::to_string(index) + ": cannot run " + path + ": error " +
                std::to_string(execError) + " (" + std::strerror(execError) + ")",
            CLogger::ERROR);
  }

  // stopTestnet empties this list, so it is brought back to one entry per node. Ids already
  // present stay and new entries are 0.
  daemonPids.resize(nodeCount, 0);
  daemonPids[index] = pid;
  nodeDaemons[index].reset(new RPCTestNode(static_cast<uint16_t>(RPC_BASE_PORT + index), dispatcher));
}

// Stops one node but keeps its slot, now null, so the indexes of the others don't shift. A node
// inside this process has no process id and skips the reaping. A process that doesn't end cleanly
// ends the whole run.
void BaseFunctionalTests::stopNode(size_t index) {
  if (index >= nodeDaemons.size() || !nodeDaemons[index]) {
    throw std::runtime_error("Invalid node index");
  }
  nodeDaemons[index]->stopDaemon();
  std::this_thread::sleep_for(5s);
  nodeDaemons[index].reset();
  if (index < daemonPids.size() && daemonPids[index] != 0) {
    int pid = daemonPids[index];
    bool ok = reapProcess(index, pid);
    // Cleared before abandonRun so that the process just reaped is not waited for again.
    daemonPids[index] = 0;
    if (!ok) {
      abandonRun({pid});
    }
  }
}

// Counterpart of writeDaemonConf for a node inside this process: the same rules for directory,
// ports and peers, so it fits into a network of child processes.
TestNodeConfiguration BaseFunctionalTests::createNodeConfiguration(size_t index) {
  TestNodeConfiguration cfg;
  cfg.dataDirectory = nodeDataDirectory(index);
  makeDataDirectory(index);
  cfg.rpcBindPort = static_cast<uint16_t>(RPC_BASE_PORT + index);
  cfg.p2pBindPort = static_cast<uint16_t>(P2P_BASE_PORT + index);
  cfg.exclusivePeers = exclusivePeers(index);
  return cfg;
}

bool BaseFunctionalTests::prepareProgramLaunch(size_t count, Topology newTopology) {
  // A launch replaces the previous network on the same fixed ports, so that one goes first,
  // with the wallet and node client that refer to its node 0.
  releaseClients();
  // Must come before the resize below: it empties the handle list, so the new slots all start out
  // null for startNode to fill.
  stopTestnet();
  topology = newTopology;
  if (count == 0) {
    logLine("Testnet has no nodes", CLogger::WARNING);
    nodeCount = 0;
    nodeDaemons.clear();
    return false;
  }
  nodeCount = count;
  nodeDaemons.resize(count);
  return true;
}

void BaseFunctionalTests::launchTestnet(size_t count, Topology topology) {
  if (!prepareProgramLaunch(count, topology)) {
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    startNode(i);
  }
  finishLaunch();
}

void BaseFunctionalTests::launchTestnetWithInprocNode(size_t count, Topology topology) {
  if (!prepareProgramLaunch(count, topology)) {
    return;
  }
  // The last index is left for the node inside this process: with three nodes, 0 and 1 are child
  // processes and 2 is not. With one node no process is started.
  for (size_t i = 0; i + 1 < count; ++i) {
    startNode(i);
  }
  nodeDaemons[count - 1].reset(new InProcTestNode(createNodeConfiguration(count - 1), harnessCurrency));
  finishLaunch();
}

void BaseFunctionalTests::launchInprocTestnet(size_t count, Topology topology) {
  releaseClients();
  this->topology = topology;
  nodeCount = count;
  if (count == 0) {
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    nodeDaemons.emplace_back(new InProcTestNode(createNodeConfiguration(i), harnessCurrency));
  }
  finishLaunch();
}

void BaseFunctionalTests::finishLaunch() {
  for (size_t i = 0; i < nodeDaemons.size(); ++i) {
    if (!waitDaemonReady(i)) {
      logLine("node " + std::to_string(i) + " did not answer; the launch goes on without waiting further",
              CLogger::WARNING);
      // One silent node has already cost about two minutes, and waiting for each of the rest could
      // cost as much again.
      break;
    }
  }
  if (nodeDaemons.empty() || !nodeDaemons[0]) {
    return;
  }
  nodeDaemons[0]->makeINode(mainNode);
  // Without a node client no wallet is made, and mineBlock and startMining then return false.
  if (mainNode) {
    workingWallet.reset();
    workingWallet.reset(new Quorvel::WalletLegacy(harnessCurrency, *mainNode));
    workingWallet->initAndGenerate(WALLET_PASSWORD);
  }
}

// The wallet was built on the node client, so it is shut down and destroyed first. Both pointers
// are null afterwards, so a repeated call does nothing.
void BaseFunctionalTests::releaseClients() {
  if (workingWallet) {
    workingWallet->shutdown();
    workingWallet.reset();
  }
  if (mainNode) {
    mainNode->shutdown();
    mainNode.reset();
  }
}

bool BaseFunctionalTests::childHasEnded(size_t index) const {
  if (index >= daemonPids.size() || daemonPids[index] == 0) {
    return false;
  }
  siginfo_t info;
  // With WNOHANG, waitid also returns 0 when the child is still running. The zeroed si_pid is then
  // what tells "nothing to report" from an ended child.
  std::memset(&info, 0, sizeof(info));
  // WNOWAIT leaves the child to be reaped, and judged, when it is stopped.
  if (::waitid(P_PID, static_cast<id_t>(daemonPids[index]), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  return info.si_pid != 0;
}

// Polls the height once a second, and a height of 0 counts as no answer yet. False means the slot
// is empty or the polls ran out; a child that has died doesn't lead to a return, since abandonRun
// exits the process.
bool BaseFunctionalTests::waitDaemonReady(size_t index) {
  if (index >= nodeDaemons.size() || !nodeDaemons[index]) {
    return false;
  }
  for (size_t poll = 1; poll <= READINESS_POLLS; ++poll) {
    if (nodeDaemons[index]->getLocalHeight() != 0) {
      return true;
    }
    if (childHasEnded(index)) {
      // Nothing the run does later can work without it: end the run now, with what the node
      // left, rather than when its next wait gives up.
      const int pid = daemonPids[index];
      const std::string folder = fs::absolute(nodeDataDirectory(index)).lexically_normal().string();
      int rawStatus = 0;
      // The result is ignored because the run ends either way; the raw status is wanted for the
      // message below.
      reapProcess(index, pid, &rawStatus);  // logs a sanitizer report
      daemonPids[index] = 0;
      logLine("node " + std::to_string(index) + " (pid " + std::to_string(pid) + ") ended before it answered: it " +
                  describeStatus(rawStatus) + "; its files are in " + folder,
              CLogger::ERROR);
      abandonRun({pid});
    }
    if (poll < READINESS_POLLS) {
      std::this_thread::sleep_for(1s);
    }
  }
  return false;
}

// Stops at the first node that isn't ready. The null slot of a stopped node also makes the result
// false.
bool BaseFunctionalTests::waitDaemonsReady() {
  for (size_t i = 0; i < nodeDaemons.size(); ++i) {
    if (!waitDaemonReady(i)) {
      return false;
    }
  }
  return true;
}

void BaseFunctionalTests::stopTestnet() {
  if (nodeDaemons.empty()) {
    return;
  }
  // Gives contexts that are ready to run a turn before the node handles are destroyed.
  dispatcher.yield();
  for (auto& node : nodeDaemons) {
    if (node) {
      // All nodes are told to stop before the first process is waited for, so they can shut down
      // side by side.
      node->stopDaemon();
    }
  }
  nodeDaemons.clear();
  // Every process is reaped before a failure is reported, so none is left running.
  std::vector<int> failed;
  for (size_t i = 0; i < daemonPids.size(); ++i) {
    if (daemonPids[i] != 0 && !reapProcess(i, daemonPids[i])) {
      failed.push_back(daemonPids[i]);
    }
  }
  // Emptied before abandonRun, which would otherwise reap the same processes again.
  daemonPids.clear();
  if (!failed.empty()) {
    abandonRun(failed);
  }
}

// Waits up to reapBound for a process and judges how it ended. True needs exit status 0 and no
// sanitizer report; a signal, another status, a failed wait or a forced kill gives false. The raw
// status is handed out only if the process ended by itself in time; otherwise the caller's
// variable stays as it was.
bool BaseFunctionalTests::reapProcess(size_t index, int pid, int* rawStatusOut) {
  const std::string node = "node " + std::to_string(index) + " (pid " + std::to_string(pid) + ")";
  auto deadline = std::chrono::steady_clock::now() + reapBound;
  int rawStatus = 0;
  for (;;) {
    // Doesn't block, so the deadline below can be checked between tries, 20 ms apart.
    pid_t result = ::waitpid(pid, &rawStatus, WNOHANG);
    if (result == pid) {
      break;
    }
    if (result == -1 && errno == EINTR) {
      continue;
    }
    if (result == -1) {
      logLine("cannot wait for " + node + ": " + std::strerror(errno), CLogger::ERROR);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      logLine(node + " did not exit within " + std::to_string(reapBound.count()) + " ms: killed",
              CLogger::ERROR);
      ::kill(pid, SIGKILL);
      // A process can't ignore SIGKILL, so a blocking wait is used here. It also collects the
      // child, which would otherwise stay as a zombie.
      while (::waitpid(pid, &rawStatus, 0) == -1 && errno == EINTR) {
      }
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (rawStatusOut != nullptr) {
    *rawStatusOut = rawStatus;
  }
  // A sanitizer report fails the node whatever its status (a report need not end the program).
  std::string reports = sanitizerReports(reportPrefixIn(nodeDataDirectory(index)));
  if (!reports.empty()) {
    logLine(node + " wrote a sanitizer report:\n" + reports, CLogger::ERROR);
  }
  if (WIFEXITED(rawStatus) && WEXITSTATUS(rawStatus) == 0 && reports.empty()) {
    return true;
  }
  logLine(node + " " + describeStatus(rawStatus), CLogger::ERROR);
  return false;
}

// Doesn't return. Callers first clear the ids they have already reaped, because each one still in
// the list is reaped here. std::exit doesn't unwind the stack, so code after the call, such as the
// removal of directories, is not run.
void BaseFunctionalTests::abandonRun(const std::vector<int>& failedPids) {
  for (int pid : failedPids) {
    std::cerr << "Process "
              << " (pid " << pid << ") failed" << std::endl;
  }
  // The run cannot be trusted any more; the nodes still running are stopped first so that none
  // outlives this process.
  for (auto& node : nodeDaemons) {
    if (node) {
      node->stopDaemon();
    }
  }
  nodeDaemons.clear();
  for (size_t i = 0; i < daemonPids.size(); ++i) {
    if (daemonPids[i] != 0) {
      reapProcess(i, daemonPids[i]);
    }
  }
  daemonPids.clear();
  std::exit(1);
}

void BaseFunctionalTests::removeMadeDirectories() {
  std::error_code error;
  // Resolves symbolic links and dot segments, so the comparison below is between real locations.
  // If the root can't be resolved, nothing is removed.
  fs::path root = fs::weakly_canonical(fs::absolute(dataRoot), error);
  if (error) {
    return;
  }
  for (const std::string& directory : madeDirectories) {
    fs::path target = fs::weakly_canonical(fs::absolute(directory), error);
    // Guards the recursive removal. With root /tmp/run, /tmp/run/node0 passes, but if node0 were a
    // link to /var/x the resolved parent would be /var and the directory is kept.
    if (error || target.parent_path() != root || target.filename().empty()) {
      logLine("not removing " + directory + ": not directly inside " + root.string(), CLogger::ERROR);
      continue;
    }
    // The error_code form reports a failure without throwing, so one stubborn directory doesn't
    // keep the others from being removed.
    fs::remove_all(target, error);
  }
  madeDirectories.clear();
}

// Replaces the template's timestamp with the harness's own clock, which moves two block targets
// per block: with a target of 120 seconds, successive blocks are 240 seconds apart. The clock also
// moves on when the node refuses the block.
bool BaseFunctionalTests::prepareAndSubmitBlock(TestNode& node, Quorvel::Block&& block) {
  block.timestamp = nextTimestamp;
  nextTimestamp += 2 * harnessCurrency.blockTimeTarget();
  std::vector<uint8_t> bytes;
  try {
    ::Common::VectorOutputStream stream(bytes);
    Quorvel::BinaryOutputStreamSerializer serializer(stream);
    Quorvel::serialize(block, serializer);
  } catch (const std::exception&) {
  }
  return node.submitBlock(::Common::toHex(bytes));
}

// Adds blocks without searching for a nonce, which works because at difficulty 1 any hash is good
// enough. A failure at the third block leaves the first two on the chain.
bool BaseFunctionalTests::mineBlocks(TestNode& node, const Quorvel::AccountPublicAddress& address,
                                     size_t count) {
  if (count == 0) {
    return true;
  }
  const std::string addressText = harnessCurrency.accountAddressAsString(address);
  for (size_t i = 0; i < count; ++i) {
    Quorvel::Block block;
    uint64_t difficulty = 0;
    // Asked for anew in each round, since a template has to build on the block submitted just
    // before.
    if (!node.getBlockTemplate(addressText, block, difficulty)) {
      logLine("mineBlocks: no block template", CLogger::ERROR);
      return false;
    }
    if (difficulty != 1) {
      logLine("mineBlocks: the template's difficulty is " + std::to_string(difficulty) + ", not 1",
              CLogger::ERROR);
      return false;
    }
    if (!prepareAndSubmitBlock(node, std::move(block))) {
      logLine("mineBlocks: the node refused block " + std::to_string(i + 1) + " of " + std::to_string(count),
              CLogger::ERROR);
      return false;
    }
  }
  return true;
}

bool BaseFunctionalTests::mineBlock(std::unique_ptr<Quorvel::IWalletLegacy>& wallet) {
  if (nodeDaemons.empty() || !nodeDaemons[0] || !wallet) {
    return false;
  }
  // Earlier mining is stopped and given a pause before the observer is added, so that a coinbase
  // from that mining is less likely to be taken for the new one.
  if (!nodeDaemons[0]->stopMining()) {
    return false;
  }
  std::this_thread::sleep_for(miningPause);
  auto signal = std::make_shared<CoinbaseSignal>();
  WaitForCoinBaseObserver observer(signal, *wallet);
  // Added before mining starts, so a block found at once is not missed.
  ObserverGuard<Quorvel::IWalletLegacy, Quorvel::IWalletLegacyObserver> guard(*wallet, &observer);
  bool started = nodeDaemons[0]->startMining(1, wallet->getAddress());
  bool seen = false;
  bool stopped = false;
  if (started) {
    {
      std::unique_lock<std::mutex> lock(signal->mutex);
      // The predicate covers both a coinbase that arrives before the wait begins and a wake-up
      // without cause.
      seen = signal->condition.wait_for(lock, coinbaseWaitBound, [&] { return signal->coinbaseSeen; });
      signal->coinbaseSeen = false;
    }
    if (!seen) {
      logLine("mineBlock: no coinbase transaction reached the wallet within " +
                  std::to_string(coinbaseWaitBound.count()) + " ms",
              CLogger::ERROR);
    }
    // Done even when no coinbase was seen, so mining doesn't run on. Since it runs until this
    // call, more than one block may be found.
    stopped = nodeDaemons[0]->stopMining();
  }
  return started && seen && stopped;
}

bool BaseFunctionalTests::mineBlock() {
  return mineBlock(workingWallet);
}

bool BaseFunctionalTests::startMining(size_t threads) {
  if (nodeDaemons.empty() || !nodeDaemons[0] || !workingWallet) {
    return false;
  }
  // Mining already under way is stopped first, so the new thread count and address apply.
  if (!nodeDaemons[0]->stopMining()) {
    return false;
  }
  return nodeDaemons[0]->startMining(threads, workingWallet->getAddress());
}

bool BaseFunctionalTests::stopMining() {
  if (nodeDaemons.empty() || !nodeDaemons[0]) {
    return false;
  }
  return nodeDaemons[0]->stopMining();
}

// Builds a wallet on the given node client, which must stay alive as long as the wallet. True says
// that generation was requested, not that the wallet has caught up with the chain.
bool BaseFunctionalTests::makeWallet(std::unique_ptr<Quorvel::IWalletLegacy>& wallet,
                                     std::unique_ptr<Quorvel::INode>& node, const std::string& password) {
  if (!node) {
    return false;
  }
  wallet.reset();
  wallet.reset(new Quorvel::WalletLegacy(harnessCurrency, *node));
  wallet->initAndGenerate(password);
  return true;
}

bool BaseFunctionalTests::waitForPeerCount(Quorvel::INode& node, size_t expectedPeerCount) {
  auto state = std::make_shared<PeerCountState>(dispatcher);
  PeerCountWaiter waiter(dispatcher, state);
  {
    ObserverGuard<Quorvel::INode, Quorvel::INodeObserver> guard(node, &waiter);
    // Notifications that come after the observer was added run on this dispatcher only once the
    // group below waits, so none is lost between this check and the wait.
    if (node.getPeerCount() != expectedPeerCount) {
      state->expectedPeerCount = expectedPeerCount;
      // Set after the expected count, so a procedure that finds the gate open compares against the
      // right number.
      state->waiting = true;
      System::ContextGroup group(dispatcher);
      // Two contexts race: this one sets the event after 120 seconds, while the next waits for the
      // event, whoever sets it, and then interrupts the group. An early match thus ends the sleep,
      // and a timeout ends the wait.
      group.spawn([&] {
        System::Timer timer(dispatcher);
        try {
          timer.sleep(120s);
          state->timedOut = true;
          state->event.set();
        } catch (const System::InterruptedException&) {
        }
      });
      group.spawn([&] {
        try {
          state->event.wait();
        } catch (const System::InterruptedException&) {
        }
        group.interrupt();
      });
      // Both contexts use locals by reference, so neither may outlive this block.
      group.wait();
      state->waiting = false;
    }
  }
  // The observer is gone by now. The pause gives library threads time to post their last
  // procedures, and the yield lets the dispatcher run them.
  std::this_thread::sleep_for(100ms);
  dispatcher.yield();
  if (state->timedOut) {
    logLine("waitForPeerCount: the node client did not report " + std::to_string(expectedPeerCount) +
                " peers within 120 s (it reports " + std::to_string(node.getPeerCount()) + ")",
            CLogger::ERROR);
  }
  return !state->timedOut;
}

bool BaseFunctionalTests::getNodeTransactionPool(
    size_t nodeIndex, Quorvel::INode& node,
    std::vector<std::unique_ptr<Quorvel::ITransactionReader>>& transactions) {
  if (nodeIndex >= nodeDaemons.size() || !nodeDaemons[nodeIndex]) {
    return false;
  }
  const std::string name = "pool of node " + std::to_string(nodeIndex);
  auto deadline = std::chrono::steady_clock::now() + poolReadBound;
  for (;;) {
    // The node is asked directly for its top block, and the node client then says whether that
    // block is still the top. Only if it is does the pool answer count.
    Crypto::Hash tailBlockId;
    if (!nodeDaemons[nodeIndex]->getTailBlockId(tailBlockId)) {
      return false;
    }
    // New for each round, so a late answer to an earlier request can't mix with this one.
    auto request = std::make_shared<PoolRequest>(dispatcher);
    System::Dispatcher& target = dispatcher;
    // The list of known transactions is empty, so the difference is the whole pool and arrives in
    // `added`.
    node.getPoolSymmetricDifference(std::vector<Crypto::Hash>(), tailBlockId, request->chainIsCurrent,
                                    request->added, request->deleted,
                                    [request, &target](std::error_code result) {
                                      request->result = result;
                                      target.remoteSpawn([request] { request->event.set(); });
                                    });
    if (!waitEventFor(dispatcher, request->event, poolAnswerBound)) {
      logLine(name + ": no answer within " + std::to_string(poolAnswerBound.count()) + " ms", CLogger::ERROR);
      return false;
    }
    if (request->result) {
      logLine(name + ": " + request->result.message(), CLogger::ERROR);
      return false;
    }
    if (request->chainIsCurrent) {
      // The caller's vector is replaced only here, so it stays unchanged when the read fails.
      transactions = std::move(request->added);
      return true;
    }
    // The node's chain moved on between the two requests: ask again about its new top.
    if (std::chrono::steady_clock::now() >= deadline) {
      logLine(name + ": the chain kept moving for " + std::to_string(poolReadBound.count()) + " ms",
              CLogger::ERROR);
      return false;
    }
  }
}

// Reads the pool about once a second until its size is exactly the expected one. If the size never
// matches, `transactions` still holds the last pool read.
bool BaseFunctionalTests::waitForPoolSize(
    size_t nodeIndex, Quorvel::INode& node, size_t expectedPoolSize,
    std::vector<std::unique_ptr<Quorvel::ITransactionReader>>& transactions) {
  auto poolEvent = std::make_shared<System::Event>(dispatcher);
  PoolUpdateWaiter waiter(dispatcher, poolEvent);
  bool result = false;
  {
    ObserverGuard<Quorvel::INode, Quorvel::INodeObserver> guard(node, &waiter);
    for (size_t attempt = 1; attempt <= POOL_SIZE_ATTEMPTS; ++attempt) {
      if (!getNodeTransactionPool(nodeIndex, node, transactions)) {
        // A failed read ends the wait at once; only a wrong size is tried again.
        break;
      }
      if (transactions.size() == expectedPoolSize) {
        result = true;
        break;
      }
      if (attempt == POOL_SIZE_ATTEMPTS) {
        logLine("pool of node " + std::to_string(nodeIndex) + " holds " +
                    std::to_string(transactions.size()) + " transaction(s), not " +
                    std::to_string(expectedPoolSize) + ", after " + std::to_string(POOL_SIZE_ATTEMPTS) +
                    " reads",
                CLogger::ERROR);
      } else {
        std::this_thread::sleep_for(1s);
      }
    }
  }
  // Lets procedures posted by the removed observer arrive and run before returning, as in
  // waitForPeerCount.
  std::this_thread::sleep_for(100ms);
  dispatcher.yield();
  return result;
}

}  // namespace Common
}  // namespace Tests
