// What a wallet and its node see when the node's peers go away: a star of three nodes, the
// centre inside this process with a wallet on it, the two outer node programs stopped. The
// node must notice (its peer count falls to 0, told through its observers) and the wallet must
// stay quiet. Unlike a check that only watches the wallet, this fails when the outer nodes keep
// running.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "IntegrationTests/BaseTest.h"
#include "IntegrationTests/RunObservers.h"
#include "functional-harness/TestNetworkBuilder.h"
#include "wallet/WalletLegacy.h"

using namespace Tests;
using namespace Quorvel;

namespace {

// How long a node may take to notice a change of its peers (connections made or closed).
const std::chrono::seconds PEER_CHANGE_BOUND{30};

// Every peer-count notification of one node interface, in order of arrival.
class PeerCountLog : public INodeObserver {
public:
  explicit PeerCountLog(INode& node) : node(node) { node.addObserver(this); }
  ~PeerCountLog() override { node.removeObserver(this); }
  PeerCountLog(const PeerCountLog&) = delete;
  PeerCountLog& operator=(const PeerCountLog&) = delete;

  void peerCountUpdated(size_t count) override {
    std::lock_guard<std::mutex> lock(mutex);
    counts.push_back(count);
    condition.notify_all();
  }

  // True once a notification of `count` has come; false after `limit` without one.
  bool waitForCount(size_t count, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return condition.wait_for(lock, limit, [&] {
      for (size_t c : counts) {
        if (c == count) {
          return true;
        }
      }
      return false;
    });
  }

  std::vector<size_t> notified() {
    std::lock_guard<std::mutex> lock(mutex);
    return counts;
  }

private:
  INode& node;
  std::mutex mutex;
  std::condition_variable condition;
  std::vector<size_t> counts;
};

std::string listText(const std::vector<size_t>& values) {
  std::ostringstream text;
  text << "[";
  for (size_t i = 0; i < values.size(); ++i) {
    text << (i == 0 ? "" : ", ") << values[i];
  }
  text << "]";
  return text.str();
}

}  // namespace

class PeerLossTests : public BaseTest {};

TEST_F(PeerLossTests, theNodeSeesItsPeersGoAndTheWalletStaysQuiet) {
  auto networkCfg = TestNetworkBuilder(3, Topology::star, 9200, 9000).setBlockchain("testnet_300").build();
  networkCfg[0].nodeKind = NodeKind::inProcess;
  network.addNodes(networkCfg);
  network.waitNodesReady();

  std::unique_ptr<INode> node;
  ASSERT_TRUE(network.getNode(0).makeINode(node)) << "node 0 gave no node interface";
  PeerCountLog peers(*node);

  // Both outer nodes are peers of the centre before anything is stopped; otherwise losing them
  // would prove nothing.
  auto deadline = std::chrono::steady_clock::now() + PEER_CHANGE_BOUND;
  while (node->getPeerCount() != 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "node 0 had " << node->getPeerCount() << " peers, not 2, " << PEER_CHANGE_BOUND.count()
        << " s after the star was ready";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  WalletLegacyObserver observer;
  WalletLegacy wallet(currency, *node);
  wallet.initAndGenerate("vorn");
  wallet.addObserver(&observer);
  std::error_code syncResult;
  ASSERT_TRUE(observer.m_syncResult.waitFor(std::chrono::seconds(30), syncResult))
      << "the wallet did not finish its synchronization within 30 s";
  ASSERT_FALSE(syncResult) << syncResult.message();
  const auto syncProgress = observer.getSyncProgress();
  const size_t notifiedBefore = peers.notified().size();

  EXPECT_TRUE(network.getNode(1).stopDaemon()) << "node 1 refused its stop request";
  EXPECT_TRUE(network.getNode(2).stopDaemon()) << "node 2 refused its stop request";

  ASSERT_TRUE(peers.waitForCount(0, PEER_CHANGE_BOUND))
      << "node 0 still counts " << node->getPeerCount() << " peers " << PEER_CHANGE_BOUND.count()
      << " s after both outer nodes were asked to stop; peer counts notified: " << listText(peers.notified());
  EXPECT_EQ(0u, node->getPeerCount());

  // Peers only went: every count told after the stop is below the one before, and the last is 0.
  std::vector<size_t> counts = peers.notified();
  std::vector<size_t> afterStop(counts.begin() + static_cast<std::ptrdiff_t>(notifiedBefore), counts.end());
  ASSERT_FALSE(afterStop.empty());
  size_t previous = 2;
  for (size_t count : afterStop) {
    EXPECT_LT(count, previous) << "peer counts notified after the stop: " << listText(afterStop);
    previous = count;
  }
  EXPECT_EQ(0u, afterStop.back());

  // The outer nodes are gone, not only cut off: their RPC no longer answers.
  for (size_t index : {1, 2}) {
    auto gone = std::chrono::steady_clock::now() + PEER_CHANGE_BOUND;
    while (network.getNode(index).getLocalHeight() != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), gone)
          << "node " << index << " still answers " << PEER_CHANGE_BOUND.count() << " s after its stop request";
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  // Nothing reaches the wallet from a node without peers: no progress, no second completion.
  std::error_code again;
  EXPECT_FALSE(observer.m_syncResult.waitFor(std::chrono::seconds(2), again))
      << "a synchronization completed after the peers went: " << again.message();
  EXPECT_EQ(syncProgress, observer.getSyncProgress());
}
