#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chain/Currency.h"
#include "dispatcher/Dispatcher.h"
#include "functional-harness/Process.h"
#include "functional-harness/TestNode.h"
#include "functional-harness/TestNodeConfiguration.h"

namespace Tests {

// A small network of nodes: node programs started as child processes (driven over RPC) and
// nodes inside this process, each prepared in a fresh data directory, with handles by index.
//
// Data directories are removed only when they lie strictly inside the run folder (the current
// directory at construction unless setRunFolder names another); an empty path, "/", "." or
// anything outside is refused with std::runtime_error, so a wrong configuration cannot delete
// a tree it does not own. Every wait is bounded and says what it waited for on time-out.
// The destructor stops whatever shutdown has not (node programs by RPC, then SIGKILL after a
// bound), so a failed run leaves no process behind. Use from the dispatcher's thread only.
class TestNetwork {
public:
  TestNetwork(System::Dispatcher& dispatcher, const Quorvel::Currency& currency);
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  void setRunFolder(const std::string& folder);
  // How long shutdown waits for each node program to exit before it kills it.
  void setStopTimeout(std::chrono::milliseconds timeout) { stopTimeout = timeout; }

  void addNodes(const std::vector<TestNodeConfiguration>& nodes);
  void addNode(const TestNodeConfiguration& cfg);
  std::unique_ptr<TestNode> startDaemon(const TestNodeConfiguration& cfg);
  // Every node answers a non-zero height within 121 polls a second apart, else
  // std::runtime_error "Daemon startup failure (timeout)"; a node program that has exited
  // fails at once with its index and exit status.
  void waitNodesReady();
  TestNode& getNode(size_t index);
  size_t nodeCount() const { return nodes.size(); }
  // Stops every node, reaps the node programs (bounded, killing any that do not exit) and
  // removes the data directories marked for removal. Safe to call more than once. Then throws
  // std::runtime_error when a node program exited with a status other than 0 (or was killed)
  // or left a sanitizer report (printed to standard error; see SanitizerReports.h).
  void shutdown();

  // The removal guard on its own (for tests): throws unless `path` lies strictly inside the
  // run folder, then removes the tree.
  void removeDataDirectory(const std::string& path) const;

private:
  void stopAll();

  std::vector<std::pair<std::unique_ptr<TestNode>, TestNodeConfiguration>> nodes;
  System::Dispatcher& dispatcher;
  const Quorvel::Currency& networkCurrency;
  std::vector<Process> daemonProcesses;
  std::vector<size_t> processNodeIndex;  // the entry of `nodes` each process belongs to
  std::vector<std::string> processReportPrefix;  // where each process writes sanitizer reports
  std::string failures;  // what the last stop found wrong with the node programs
  std::string runFolder;
  std::chrono::milliseconds stopTimeout{30000};
  bool stopped = false;
};

}  // namespace Tests
