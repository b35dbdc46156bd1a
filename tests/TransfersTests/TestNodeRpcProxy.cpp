// The node client of a node program tells its observers of a pool change when a transaction
// sent through it reaches the node's pool.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "Tools/ScopeExit.h"
#include "chain/Currency.h"
#include "dispatcher/Dispatcher.h"
#include "functional-harness/BaseFunctionalTests.h"
#include "functional-harness/TestWalletLegacy.h"
#include "logging/LoggerManager.h"
#include "node-client/INode.h"

extern System::Dispatcher globalSystem;
extern Tests::Common::BaseFunctionalTestsConfig config;

namespace {

const size_t NODE_0 = 0;
const size_t NODE_1 = 1;

class NodeRpcProxyTest : public Tests::Common::BaseFunctionalTests, public testing::Test {
public:
  NodeRpcProxyTest()
      : BaseFunctionalTests(globalSystem, m_currency, config),
        m_currency(Quorvel::CurrencyBuilder(m_loggerManager).testnet(true).currency()) {}
  // The base's wallet and node client use m_currency, which goes before the base's destructor:
  // they are released while it still exists.
  ~NodeRpcProxyTest() { releaseClients(); }

protected:
  Logging::LoggerManager m_loggerManager;
  Quorvel::Currency m_currency;
};

// Remembers that the pool changed until a wait takes it.
class PoolChangedObserver : public Quorvel::INodeObserver {
public:
  void poolChanged() override {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_poolChanged = true;
    m_condition.notify_all();
  }

  // True when the pool changed before the wait or within `seconds` of the system clock;
  // either way the change is taken, so the next wait needs a new one.
  bool waitPoolChanged(size_t seconds) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(seconds);
    while (!m_poolChanged && std::chrono::system_clock::now() < deadline) {
      m_condition.wait_until(lock, deadline);
    }
    const bool changed = m_poolChanged;
    m_poolChanged = false;
    return changed;
  }

private:
  std::mutex m_mutex;
  std::condition_variable m_condition;
  bool m_poolChanged = false;
};

TEST_F(NodeRpcProxyTest, PoolChangedCalledWhenTxCame) {
  launchTestnet(2, Topology::line);

  std::unique_ptr<Quorvel::INode> node1;
  std::unique_ptr<Quorvel::INode> node2;
  nodeDaemons[NODE_0]->makeINode(node1);
  nodeDaemons[NODE_1]->makeINode(node2);
  // A node that did not come up has no client; the steps below would dereference it.
  ASSERT_TRUE(node1 && node2) << "a node did not come up: it has no node client";

  Tests::Common::TestWalletLegacy wallet1(globalSystem, m_currency, *node1);
  Tests::Common::TestWalletLegacy wallet2(globalSystem, m_currency, *node2);

  ASSERT_FALSE(static_cast<bool>(wallet1.init()));
  ASSERT_FALSE(static_cast<bool>(wallet2.init()));

  ASSERT_TRUE(mineBlocks(*nodeDaemons[NODE_0], wallet1.address(), 1));
  ASSERT_TRUE(mineBlocks(*nodeDaemons[NODE_0], wallet1.address(), m_currency.minedMoneyUnlockWindow()));

  wallet1.waitForSynchronizationToHeight(static_cast<uint32_t>(m_currency.minedMoneyUnlockWindow()) + 1);
  wallet2.waitForSynchronizationToHeight(static_cast<uint32_t>(m_currency.minedMoneyUnlockWindow()) + 1);

  PoolChangedObserver observer;
  node1->addObserver(&observer);
  // Nothing may reach the observer once it is gone; node1 outlives it.
  Tools::ScopeExit detach([&] { node1->removeObserver(&observer); });

  Crypto::Hash dontCare;
  ASSERT_FALSE(static_cast<bool>(wallet1.sendTransaction(m_currency.accountAddressAsString(wallet2.address()),
                                                         m_currency.coin(), dontCare)));

  ASSERT_TRUE(observer.waitPoolChanged(10));
}

}  // namespace
