// The legacy wallet wrapper of the network runs against a real node program, on the harness's
// fixed ports inside a private network and PID namespace (tools/netns-run.sh).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "Common/StringTools.h"
#include "Logging/ConsoleLogger.h"
#include "Serialization/BinarySerializationTools.h"
#include "chain-records/ChainRecordSerialization.h"
#include "chain/Account.h"
#include "chain/Currency.h"
#include "dispatcher/Dispatcher.h"
#include "functional-harness/Process.h"
#include "functional-harness/SanitizerReports.h"
#include "functional-harness/RPCTestNode.h"
#include "functional-harness/TestNetworkBuilder.h"
#include "functional-harness/TestWalletLegacy.h"
#include "wallet-sealing/WalletErrorCodes.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace Tests {
namespace Common {

// Shortens the wrapper's bounds for the checks of its time-outs.
class TestWalletLegacyBounds {
public:
  static void set(TestWalletLegacy& wallet, std::chrono::milliseconds init, std::chrono::milliseconds send,
                  std::chrono::milliseconds sync) {
    wallet.setBounds(init, send, sync);
  }
};

}  // namespace Common
}  // namespace Tests

namespace {

using Tests::Common::TestWalletLegacy;

template <typename F>
bool pollFor(F condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// One node program on an empty chain (the genesis block only), a node client for it and a
// scratch folder; the node is asked to stop (and killed if it does not) at the end.
class WalletOnNode : public testing::Test {
protected:
  WalletOnNode()
      : logger(Logging::ERROR), currency(Quorvel::CurrencyBuilder(logger).testnet(true).currency()) {}

  void SetUp() override {
    char pattern[] = "/tmp/quorvel-wallet-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    root = pattern;
    cfg = Tests::TestNetworkBuilder(1, Tests::Topology::line, 9200, 9000).setDataDirectory(root).build()[0];
    fs::create_directory(cfg.dataDirectory);
    std::ofstream(cfg.dataDirectory + "/daemon.conf") << Tests::daemonConfText(cfg);
    daemon.startChild(QUORVEL_DAEMON_PATH, Tests::daemonArguments(cfg),
                      Tests::environmentWithReportPath(Tests::reportPrefixIn(cfg.dataDirectory)));
    started = true;
    handle.reset(new Tests::RPCTestNode(cfg.rpcBindPort, dispatcher));
    ASSERT_TRUE(pollFor([&] { return handle->getLocalHeight() != 0; }, 30s)) << "the node did not come up";
    ASSERT_TRUE(handle->makeINode(node)) << "no node client";
  }

  void TearDown() override {
    wallets.clear();  // before the node client they use
    node.reset();
    if (started) {
      int status = -1;
      if (!handle->stopDaemon() || !daemon.waitFor(20s, status)) {
        daemon.kill(SIGKILL);
        daemon.waitFor(20s, status);
      }
      EXPECT_EQ(0, status) << "the node program's exit status";
    }
    std::string reports = Tests::sanitizerReportsUnder(root);
    if (!reports.empty()) {
      ADD_FAILURE() << "the node program wrote a sanitizer report:\n" << reports;
    }
    if (HasFailure()) {
      std::printf("node data kept in %s\n", root.c_str());
    } else if (!root.empty()) {
      fs::remove_all(root);
    }
  }

  TestWalletLegacy& makeWallet() {
    wallets.emplace_back(new TestWalletLegacy(dispatcher, currency, *node));
    return *wallets.back();
  }

  bool mineBlocks(const Quorvel::AccountPublicAddress& address, size_t count) {
    std::string text = currency.accountAddressAsString(address);
    for (size_t i = 0; i < count; ++i) {
      Quorvel::Block block;
      uint64_t difficulty = 0;
      if (!handle->getBlockTemplate(text, block, difficulty) ||
          !handle->submitBlock(Common::toHex(Quorvel::toBinaryArray(block)))) {
        return false;
      }
    }
    return true;
  }

  // The ids in the node's pool, as its node client reads them; empty on failure.
  std::vector<Crypto::Hash> poolIds() {
    Crypto::Hash tail;
    if (!handle->getTailBlockId(tail)) {
      return {};
    }
    bool actual = false;
    std::vector<std::unique_ptr<Quorvel::ITransactionReader>> added;
    std::vector<Crypto::Hash> deleted;
    std::promise<std::error_code> done;
    node->getPoolSymmetricDifference({}, tail, actual, added, deleted,
                                     [&done](std::error_code ec) { done.set_value(ec); });
    auto future = done.get_future();
    if (future.wait_for(30s) != std::future_status::ready || future.get() || !actual) {
      return {};
    }
    std::vector<Crypto::Hash> ids;
    for (const auto& tx : added) {
      ids.push_back(tx->getTransactionHash());
    }
    return ids;
  }

  Logging::ConsoleLogger logger;
  Quorvel::Currency currency;
  System::Dispatcher dispatcher;
  std::string root;
  Tests::TestNodeConfiguration cfg;
  Tests::Process daemon;
  bool started = false;
  std::unique_ptr<Tests::RPCTestNode> handle;
  std::unique_ptr<Quorvel::INode> node;
  std::vector<std::unique_ptr<TestWalletLegacy>> wallets;
};

TEST_F(WalletOnNode, initGivesAFreshAccountAndTheWalletFollowsTheChain) {
  TestWalletLegacy& first = makeWallet();
  TestWalletLegacy& second = makeWallet();
  ASSERT_FALSE(first.init());
  ASSERT_FALSE(second.init());
  EXPECT_EQ(first.wallet()->getAddress(), currency.accountAddressAsString(first.address()));
  EXPECT_NE(first.wallet()->getAddress(), second.wallet()->getAddress());
  // A second init is refused.
  EXPECT_EQ(Quorvel::error::make_error_code(Quorvel::error::ALREADY_INITIALIZED), first.init());

  // Heights count the genesis block: 3 mined blocks make 4.
  ASSERT_FALSE(first.waitForSynchronizationToHeight(1));
  ASSERT_TRUE(mineBlocks(first.address(), 3));
  ASSERT_FALSE(first.waitForSynchronizationToHeight(4));
  ASSERT_FALSE(second.waitForSynchronizationToHeight(4));
  // Rewards of the last W blocks are still locked, so all three are pending.
  EXPECT_EQ(0u, first.wallet()->actualBalance());
  EXPECT_GT(first.wallet()->pendingBalance(), 0u);
  EXPECT_EQ(0u, second.wallet()->pendingBalance());
}

TEST_F(WalletOnNode, aSendReturnsOnceTheNodeHoldsTheTransaction) {
  TestWalletLegacy& sender = makeWallet();
  ASSERT_FALSE(sender.init());
  Quorvel::AccountBase receiver;
  receiver.generate();
  const uint64_t window = currency.minedMoneyUnlockWindow();
  ASSERT_TRUE(mineBlocks(sender.address(), 1));
  ASSERT_TRUE(mineBlocks(receiver.getAccountKeys().address, window));
  ASSERT_FALSE(sender.waitForSynchronizationToHeight(static_cast<uint32_t>(window + 2)));
  // Once the wait has returned the balances hold the unlocked reward: the run sends at once.
  uint64_t reward = sender.wallet()->actualBalance();
  ASSERT_GT(reward, currency.coin() + currency.minimumFee());

  Crypto::Hash hash{};
  ASSERT_FALSE(sender.sendTransaction(currency.accountAddressAsString(receiver), currency.coin(), hash));
  EXPECT_NE(Crypto::Hash{}, hash);
  std::vector<Crypto::Hash> pool = poolIds();
  ASSERT_EQ(1u, pool.size()) << "the send returned before the node's pool held it";
  EXPECT_EQ(hash, pool[0]);
  // The minimum fee on top of the amount, the change pending until the chain shows it.
  EXPECT_EQ(reward - currency.coin() - currency.minimumFee(),
            sender.wallet()->actualBalance() + sender.wallet()->pendingBalance());

  // The transaction is mined and the change comes back; a second send then works as well.
  ASSERT_TRUE(mineBlocks(receiver.getAccountKeys().address, window));
  ASSERT_FALSE(sender.waitForSynchronizationToHeight(static_cast<uint32_t>(2 * window + 2)));
  EXPECT_TRUE(poolIds().empty());
  Crypto::Hash second{};
  ASSERT_FALSE(sender.sendTransaction(currency.accountAddressAsString(receiver), currency.coin(), second));
  EXPECT_NE(hash, second);
  EXPECT_EQ(std::vector<Crypto::Hash>{second}, poolIds());
}

TEST_F(WalletOnNode, refusedSendsReportTheWalletsErrorAndSendNothing) {
  TestWalletLegacy& wallet = makeWallet();
  Crypto::Hash hash{};
  Quorvel::AccountBase receiver;
  receiver.generate();
  const std::string to = currency.accountAddressAsString(receiver);
  using Quorvel::error::make_error_code;
  // Before init.
  EXPECT_EQ(make_error_code(Quorvel::error::NOT_INITIALIZED), wallet.sendTransaction(to, 1, hash));
  EXPECT_EQ(make_error_code(Quorvel::error::NOT_INITIALIZED), wallet.waitForSynchronizationToHeight(1));

  ASSERT_FALSE(wallet.init());
  ASSERT_TRUE(mineBlocks(wallet.address(), 2));
  ASSERT_FALSE(wallet.waitForSynchronizationToHeight(3));
  // Nothing unlocked yet: every reward is still within the unlock window.
  EXPECT_EQ(make_error_code(Quorvel::error::WRONG_AMOUNT), wallet.sendTransaction(to, currency.coin(), hash));
  EXPECT_EQ(make_error_code(Quorvel::error::BAD_ADDRESS), wallet.sendTransaction("nonsense", 1, hash));
  EXPECT_EQ(make_error_code(Quorvel::error::WRONG_AMOUNT), wallet.sendTransaction(to, 0, hash));
  EXPECT_EQ(make_error_code(Quorvel::error::WRONG_AMOUNT), wallet.sendTransaction(to, UINT64_MAX, hash));
  EXPECT_EQ(Crypto::Hash{}, hash);
  EXPECT_TRUE(poolIds().empty());
  EXPECT_EQ(2u, wallet.wallet()->getTransactionCount()) << "a refused send left a record";
}

TEST_F(WalletOnNode, aSyncWaitForBlocksThatNeverComeEndsWithAnErrorAtItsBound) {
  TestWalletLegacy& wallet = makeWallet();
  ASSERT_FALSE(wallet.init());
  ASSERT_TRUE(mineBlocks(wallet.address(), 2));
  ASSERT_FALSE(wallet.waitForSynchronizationToHeight(3));
  Tests::Common::TestWalletLegacyBounds::set(wallet, 60s, 60s, 1500ms);
  auto start = std::chrono::steady_clock::now();
  std::error_code result = wallet.waitForSynchronizationToHeight(4);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(std::make_error_code(std::errc::timed_out), result);
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 10s);
  // The wrapper still works after a wait that expired.
  ASSERT_TRUE(mineBlocks(wallet.address(), 1));
  EXPECT_FALSE(wallet.waitForSynchronizationToHeight(4));
}

}  // namespace
