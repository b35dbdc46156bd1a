// A wallet synchronized against the centre of a star of three nodes must report no further
// synchronization progress once both outer nodes are gone.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "IntegrationTests/BaseTest.h"
#include "IntegrationTests/RunObservers.h"
#include "dispatcher/Timer.h"
#include "functional-harness/TestNetworkBuilder.h"
#include "wallet/WalletLegacy.h"

using namespace Tests;
using namespace Quorvel;

class WalletLegacyTests : public BaseTest {};

TEST_F(WalletLegacyTests, checkNetworkShutdown) {
  // The seed chain folder is relative to the run's working directory (the build prepares it).
  auto networkCfg = TestNetworkBuilder(3, Topology::star, 9200, 9000).setBlockchain("testnet_300").build();
  networkCfg[0].nodeKind = NodeKind::inProcess;

  network.addNodes(networkCfg);
  network.waitNodesReady();

  std::unique_ptr<INode> node;
  if (!network.getNode(0).makeINode(node)) {
    throw std::runtime_error("Failed to create INode interface");
  }

  // Declared before the wallet, so the wallet (which reports to the observer and uses the node
  // interface) goes first on every way out of the body.
  WalletLegacyObserver observer;
  WalletLegacy wallet(currency, *node);
  wallet.initAndGenerate("vorn");
  wallet.addObserver(&observer);

  std::error_code syncResult;
  ASSERT_TRUE(observer.m_syncResult.waitFor(std::chrono::seconds(10), syncResult));
  ASSERT_TRUE(!syncResult);

  auto syncProgress = observer.getSyncProgress();

  network.getNode(1).stopDaemon();
  network.getNode(2).stopDaemon();

  System::Timer(dispatcher).sleep(std::chrono::seconds(10));

  ASSERT_EQ(syncProgress, observer.getSyncProgress());
}
