/*
 * Prepares data directories, starts nodes, waits for them to answer and takes them down again.
 * addNode() creates the directory, copies seed files and then builds an in-process node or calls
 * startDaemon(); waitNodesReady() polls heights, and shutdown() stops, judges and cleans up. The
 * vectors daemonProcesses, processNodeIndex and processReportPrefix run in parallel, one entry for
 * each node program, and processNodeIndex leads back to nodes. stopAll() gathers problems in
 * failures, which shutdown() throws at its end.
 */
#include "functional-harness/TestNetwork.h"

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "functional-harness/CLogger.h"
#include "functional-harness/InProcTestNode.h"
#include "functional-harness/RPCTestNode.h"
#include "functional-harness/SanitizerReports.h"
#include "functional-harness/TestNetworkBuilder.h"

namespace fs = std::filesystem;

namespace Tests {

namespace {

// Order matters: the first requiredSeedFiles entries must be copied, the rest may be absent. For a
// testnet node blocks.dat is looked up as testnet_blocks.dat.
const char* const seedFiles[] = {"blockindexes.dat", "blocks.dat", "blockscache.dat",
                                 "blockchainindices.dat"};
const size_t requiredSeedFiles = 2;

}  // namespace

TestNetwork::TestNetwork(System::Dispatcher& dispatcher, const Quorvel::Currency& currency)
    : dispatcher(dispatcher), networkCurrency(currency), runFolder(fs::current_path().string()) {}

TestNetwork::~TestNetwork() {
  // An exception leaving a destructor would end the program, so it is logged. Failures of node
  // programs are only logged on this path, and the data directories stay.
  try {
    stopAll();
  } catch (const std::exception& e) {
    CLogger::Instance().Log(std::string("stopping the network: ") + e.what(), CLogger::ERROR, 0);
  }
}

void TestNetwork::setRunFolder(const std::string& folder) {
  runFolder = fs::absolute(folder).string();
}

void TestNetwork::removeDataDirectory(const std::string& path) const {
  if (path.empty() || path == "/" || path == ".") {
    throw std::runtime_error("refusing to remove the data directory \"" + path + "\"");
  }
  // Links and .. are resolved before comparing, so /work/run/../other counts as /work/other.
  fs::path root = fs::weakly_canonical(fs::path(runFolder));
  fs::path target = fs::weakly_canonical(fs::absolute(path));
  auto r = root.begin();
  auto t = target.begin();
  // Compared part by part, not as text: with the root /work/run, the target /work/run2 differs at
  // run2 and is refused. An empty last part, left by a trailing slash, ends the root.
  for (; r != root.end() && !r->empty(); ++r, ++t) {
    if (t == target.end() || *r != *t) {
      throw std::runtime_error("refusing to remove " + target.string() + ": outside the run folder " +
                               root.string());
    }
  }
  if (t == target.end() || t->empty()) {
    throw std::runtime_error("refusing to remove the run folder " + root.string() + " itself");
  }
  fs::remove_all(target);
}

void TestNetwork::addNodes(const std::vector<TestNodeConfiguration>& configurations) {
  for (const auto& cfg : configurations) {
    addNode(cfg);
  }
}

void TestNetwork::addNode(const TestNodeConfiguration& cfg) {
  try {
    removeDataDirectory(cfg.dataDirectory);
  } catch (const std::exception&) {
    // A leftover that may not be removed is found by create_directory below.
  }
  // Creates one level only, so the parent folder must exist; a directory that is already there is
  // no error.
  fs::create_directory(cfg.dataDirectory);
  if (!fs::is_empty(cfg.dataDirectory)) {
    throw std::runtime_error("data directory " + cfg.dataDirectory + " is not empty and may not be removed");
  }
  if (!cfg.blockchainDirectory.empty()) {
    for (size_t i = 0; i < 4; ++i) {
      std::string name = (cfg.testnet ? "testnet_" : "") + std::string(seedFiles[i]);
      try {
        fs::copy_file(fs::path(cfg.blockchainDirectory) / name, fs::path(cfg.dataDirectory) / name);
      } catch (const fs::filesystem_error&) {
        if (i < requiredSeedFiles) {
          throw;
        }
      }
    }
  }
  std::unique_ptr<TestNode> node;
  if (cfg.nodeKind == NodeKind::inProcess) {
    node.reset(new InProcTestNode(cfg, networkCurrency));
  } else {
    node = startDaemon(cfg);
  }
  nodes.emplace_back(std::move(node), cfg);
  // Lets stopAll() run again, since there is a new node to stop.
  stopped = false;
}

std::unique_ptr<TestNode> TestNetwork::startDaemon(const TestNodeConfiguration& cfg) {
  if (!fs::exists(cfg.executablePath)) {
    throw std::runtime_error("daemon binary wasn't found");
  }
  {
    // The inner block closes the file, so it is complete before the child starts.
    std::ofstream config(cfg.dataDirectory + "/daemon.conf", std::ios::trunc);
    config << daemonConfText(cfg) << std::flush;
  }
  Process process;
  const std::string reportPrefix = reportPrefixIn(cfg.dataDirectory);
  process.startChild(cfg.executablePath, daemonArguments(cfg), environmentWithReportPath(reportPrefix));
  std::unique_ptr<TestNode> node(new RPCTestNode(cfg.rpcBindPort, dispatcher));
  daemonProcesses.push_back(process);
  // addNode() appends the node after this returns, so the present size is its future index: 2 when
  // two nodes exist.
  processNodeIndex.push_back(nodes.size());
  processReportPrefix.push_back(reportPrefix);
  return node;
}

void TestNetwork::waitNodesReady() {
  for (size_t i = 0; i < nodes.size(); ++i) {
    // Stays null for an in-process node, which has no exit status to watch for.
    Process* process = nullptr;
    for (size_t p = 0; p < daemonProcesses.size(); ++p) {
      if (processNodeIndex[p] == i) {
        process = &daemonProcesses[p];
      }
    }
    for (int attempt = 1;; ++attempt) {
      if (nodes[i].first->getLocalHeight() != 0) {
        break;
      }
      if (process != nullptr && !process->running()) {
        throw std::runtime_error("node " + std::to_string(i) + " (" + nodes[i].second.executablePath +
                                 ") exited with status " + std::to_string(process->exitStatus()) +
                                 " before it was ready; see " + nodes[i].second.dataDirectory);
      }
      // Reached after 121 polls and 120 pauses of a second; time spent inside the polls comes on
      // top.
      if (attempt == 121) {
        throw std::runtime_error("Daemon startup failure (timeout)");
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
}

TestNode& TestNetwork::getNode(size_t index) {
  if (index >= nodes.size()) {
    throw std::runtime_error("Invalid node index");
  }
  return *nodes[index].first;
}

void TestNetwork::stopAll() {
  if (stopped) {
    return;
  }
  stopped = true;
  // Every node is asked before the first wait, so the programs shut down side by side. The result
  // is ignored: a program that did not take the request is killed after stopTimeout.
  for (auto& node : nodes) {
    node.first->stopDaemon();
  }
  for (size_t p = 0; p < daemonProcesses.size(); ++p) {
    Process& process = daemonProcesses[p];
    // Also reaps a program that has already ended, which is what sets its exit status.
    if (!process.running()) {
      continue;
    }
    int status = 0;
    if (!process.waitFor(stopTimeout, status)) {
      CLogger::Instance().Log("node " + std::to_string(processNodeIndex[p]) + " (pid " +
                                  std::to_string(process.getPid()) + ") did not exit within " +
                                  std::to_string(stopTimeout.count()) + " ms of its stop request: killed",
                              CLogger::ERROR, 0);
      process.kill(SIGKILL);
      // Reaps the killed program; its status, 137 (128 + 9) after SIGKILL, counts as a failure
      // below.
      process.wait();
    }
  }
  // Judged once all have ended: an exit status other than 0 or a sanitizer report fails the
  // run (shutdown throws), with the report printed here, before the data directories go.
  for (size_t p = 0; p < daemonProcesses.size(); ++p) {
    const std::string node = "node " + std::to_string(processNodeIndex[p]);
    int status = daemonProcesses[p].exitStatus();
    if (status != 0) {
      failures += node + " exited with status " + std::to_string(status) + "; ";
    }
    std::string reports = sanitizerReports(processReportPrefix[p]);
    if (!reports.empty()) {
      failures += node + " wrote a sanitizer report; ";
      std::fprintf(stderr, "%s: sanitizer report\n%s", node.c_str(), reports.c_str());
      std::fflush(stderr);
    }
  }
  if (!failures.empty()) {
    CLogger::Instance().Log("node programs failed: " + failures, CLogger::ERROR, 0);
  }
}

void TestNetwork::shutdown() {
  stopAll();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (auto& node : nodes) {
    if (node.second.removeDataOnShutdown) {
      removeDataDirectory(node.second.dataDirectory);
    }
  }
  if (!failures.empty()) {
    std::string text = "node programs failed: " + failures;
    // Cleared before the throw, so a second shutdown() does not report the same failures again.
    failures.clear();
    throw std::runtime_error(text);
  }
}

}  // namespace Tests
