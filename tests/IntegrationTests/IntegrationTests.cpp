// Runs on small networks of node programs started by the functional base: money moved between
// two wallets on two nodes, and blocks propagated along a line of three nodes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "IntegrationTests/RunConfig.h"
#include "IntegrationTests/RunObservers.h"
#include "Logging/ConsoleLogger.h"
#include "Logging/LoggerRef.h"
#include "chain/Currency.h"
#include "dispatcher/Dispatcher.h"
#include "functional-harness/BaseFunctionalTests.h"
#include "functional-harness/RPCTestNode.h"
#include "wallet/IWalletLegacy.h"
#include "wallet/WalletLegacy.h"

using namespace Quorvel;

namespace {

// How long Wallet2Wallet lets wallet 0 follow node 0 after mining stopped (one poll a second).
const size_t CATCH_UP_POLLS = 120;
// How long BlockPropagationSpeed waits past heights of node 2 other than the one node 0 reached.
const std::chrono::seconds PROPAGATION_BOUND{60};

std::string shortAddress(const std::string& address) {
  return address.substr(0, 6);
}

struct WalletBalance {
  uint64_t actual = 0;
  uint64_t pending = 0;

  uint64_t total() const { return actual + pending; }
};

WalletBalance balanceOf(IWalletLegacy& wallet) {
  WalletBalance balance;
  balance.actual = wallet.actualBalance();
  balance.pending = wallet.pendingBalance();
  return balance;
}

// The functional base's node i answers RPC on this port plus i.
const uint16_t RPC_BASE_PORT = 9200;

// Times a block's way along a line of node programs: a thread of its own, with its own
// dispatcher, asks each node for its block count every `interval` and keeps when it first saw
// each count. The node clients poll every 200 ms, too coarse to time a hop; this probe is
// finer by its interval plus one RPC exchange.
class HeightProbe {
public:
  typedef std::chrono::steady_clock Clock;

  HeightProbe(size_t nodeCount, std::chrono::milliseconds interval)
      : firstSeen(nodeCount), thread([this, nodeCount, interval] { run(nodeCount, interval); }) {}

  ~HeightProbe() { stop(); }

  void stop() {
    stopping = true;
    if (thread.joinable()) {
      thread.join();
    }
  }

  // A count first shown: the node got it after `before` (when the probe sent the question
  // before, whose answer showed less) and no later than `time` (when this answer came).
  struct Sighting {
    Clock::time_point before;
    Clock::time_point time;
  };

  // When node `node` first answered a block count of at least `count`; false if not yet.
  bool seen(size_t node, uint64_t count, Sighting& sighting) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = firstSeen[node].lower_bound(count);
    if (it == firstSeen[node].end()) {
      return false;
    }
    sighting = it->second;
    return true;
  }

private:
  void run(size_t nodeCount, std::chrono::milliseconds interval) {
    System::Dispatcher dispatcher;
    std::vector<std::unique_ptr<Tests::RPCTestNode>> nodes;
    for (size_t i = 0; i < nodeCount; ++i) {
      nodes.emplace_back(new Tests::RPCTestNode(static_cast<uint16_t>(RPC_BASE_PORT + i), dispatcher));
    }
    std::vector<Clock::time_point> lastAsked(nodeCount, Clock::now());
    while (!stopping) {
      for (size_t i = 0; i < nodeCount; ++i) {
        auto asked = Clock::now();
        uint64_t count = nodes[i]->getLocalHeight();
        Sighting sighting{lastAsked[i], Clock::now()};
        lastAsked[i] = asked;
        std::lock_guard<std::mutex> lock(mutex);
        if (firstSeen[i].empty() || firstSeen[i].rbegin()->first < count) {
          firstSeen[i].emplace(count, sighting);
        }
      }
      std::this_thread::sleep_for(interval);
    }
  }

  std::mutex mutex;
  std::vector<std::map<uint64_t, Sighting>> firstSeen;  // per node: count -> first seen
  std::atomic<bool> stopping{false};
  std::thread thread;
};

// The probe's rounds are this far apart (plus the time of their exchanges).
const std::chrono::milliseconds PROBE_INTERVAL{10};

double milliseconds(HeightProbe::Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// What the probe can tell of the time a block took from one node to another: at least `low`,
// at most `high`. A block reaches a node only after the node before it had it, so `low` is
// never below 0.
struct Latency {
  double low;
  double high;
};

Latency latencyBetween(const HeightProbe::Sighting& from, const HeightProbe::Sighting& to) {
  return Latency{std::max(0.0, milliseconds(to.before - from.time)), milliseconds(to.time - from.before)};
}

std::string msText(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f ms", value);
  return text;
}

std::string latencyText(const Latency& latency) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.1f-%.1f ms", latency.low, latency.high);
  return text;
}

}  // namespace

class IntegrationTest : public Tests::Common::BaseFunctionalTests, public ::testing::Test {
public:
  // The base only keeps references to the dispatcher and the currency made below.
  IntegrationTest()
      : BaseFunctionalTests(dispatcher, currency, baseCfg),
        walletPassword("vorn"),
        logger(Logging::DEBUGGING),
        currency(CurrencyBuilder(logger).testnet(true).currency()),
        log(logger, "IntegrationTest") {}

  ~IntegrationTest() {
    for (auto& wallet : wallets) {
      wallet.reset();
    }
    wallets.clear();
    for (auto& node : inodes) {
      node.reset();
    }
    inodes.clear();
    // The base's own wallet and node client use this fixture's currency, which goes before the
    // base's destructor runs: release them while it still exists.
    releaseClients();
    stopTestnet();
  }

  // One node interface per started node, in node order. A node that cannot give one fails the
  // run here instead of leaving an empty interface for the steps after.
  void makeNodeInterfaces() {
    for (size_t i = 0; i < nodeDaemons.size(); ++i) {
      ASSERT_TRUE(nodeDaemons[i] != nullptr) << "node " << i << " was not started";
      std::unique_ptr<INode> node;
      nodeDaemons[i]->makeINode(node);
      ASSERT_TRUE(node != nullptr) << "Failed to create INode interface of node " << i;
      inodes.push_back(std::move(node));
    }
  }

  std::error_code transferMoney(size_t srcWallet, size_t dstWallet, uint64_t amount, uint64_t fee) {
    log(Logging::INFO, Logging::DEFAULT)
        << "Transferring from " << shortAddress(wallets[srcWallet]->getAddress()) << " to "
        << shortAddress(wallets[dstWallet]->getAddress()) << " " << currency.formatAmount(amount);
    WalletLegacyTransfer transfer;
    transfer.address = wallets[dstWallet]->getAddress();
    transfer.amount = static_cast<int64_t>(amount);
    auto txId = wallets[srcWallet]->sendTransaction(transfer, fee, "", 0, 0, {}, 0);
    log(Logging::DEBUGGING, Logging::DEFAULT) << "Transaction id = " << txId;
    return walletObservers[srcWallet]->waitSendResult(txId);
  }

  void checkIncomingTransfer(size_t dstWallet, uint64_t amount) {
    startMining(1);
    auto txId = walletObservers[dstWallet]->waitExternalTransaction();
    stopMining();

    WalletLegacyTransaction txInfo;
    ASSERT_TRUE(wallets[dstWallet]->getTransaction(txId, txInfo));
    ASSERT_EQ(txInfo.totalAmount, amount);
  }

  // Logs how long the block that made node 0's height `height` took to each further node, as
  // the probe saw it (a block count is its top height plus one), as bounds: the probe knows
  // only between which two of its answers each node got the block.
  void logPropagation(HeightProbe& probe, uint32_t height) {
    std::vector<HeightProbe::Sighting> seen(nodeDaemons.size());
    auto deadline = HeightProbe::Clock::now() + std::chrono::seconds(1);
    for (size_t i = 0; i < seen.size(); ++i) {
      while (!probe.seen(i, uint64_t(height) + 1, seen[i])) {
        if (HeightProbe::Clock::now() > deadline) {
          log(Logging::INFO, Logging::DEFAULT)
              << "  (the probe did not see height " << height << " on node " << i << ")";
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    std::string text = "  propagation:";
    for (size_t i = 1; i < seen.size(); ++i) {
      text += " node " + std::to_string(i - 1) + " -> " + std::to_string(i) + " " +
              latencyText(latencyBetween(seen[i - 1], seen[i])) + ",";
    }
    Latency line = latencyBetween(seen.front(), seen.back());
    lineLatencies.push_back(line);
    log(Logging::INFO, Logging::DEFAULT)
        << text << " node 0 -> " << seen.size() - 1 << " " << latencyText(line);
  }

  void logPropagationSummary() {
    if (lineLatencies.empty()) {
      return;
    }
    Latency sum{0, 0};
    double worst = 0;
    for (const Latency& latency : lineLatencies) {
      sum.low += latency.low;
      sum.high += latency.high;
      worst = std::max(worst, latency.high);
    }
    double n = static_cast<double>(lineLatencies.size());
    log(Logging::INFO, Logging::DEFAULT)
        << "Node 0 to node " << nodeDaemons.size() - 1 << " over " << lineLatencies.size()
        << " heights: mean " << latencyText(Latency{sum.low / n, sum.high / n}) << ", at most "
        << msText(worst) << " (probe rounds every " << PROBE_INTERVAL.count() << " ms)";
  }

  void reportBalances() {
    for (auto& wallet : wallets) {
      log(Logging::INFO, Logging::DEFAULT) << "Wallet " << shortAddress(wallet->getAddress());
      log(Logging::INFO, Logging::DEFAULT)
          << "  " << currency.formatAmount(wallet->actualBalance()) << " actual / "
          << currency.formatAmount(wallet->pendingBalance()) << " pending";
    }
  }

protected:
  System::Dispatcher dispatcher;
  std::string walletPassword;
  Logging::ConsoleLogger logger;
  Currency currency;
  Logging::LoggerRef log;

  std::vector<std::unique_ptr<INode>> inodes;
  std::vector<std::unique_ptr<IWalletLegacy>> wallets;
  std::vector<std::unique_ptr<WalletLegacyObserver>> walletObservers;

  // BlockPropagationSpeed's measurements: node 0 to the last node, per height.
  std::vector<Latency> lineLatencies;
};

TEST_F(IntegrationTest, Wallet2Wallet) {
  launchTestnet(2, Topology::line);
  log(Logging::INFO, Logging::DEFAULT) << "Testnet launched";

  ASSERT_NO_FATAL_FAILURE(makeNodeInterfaces());
  for (auto& node : inodes) {
    std::unique_ptr<IWalletLegacy> wallet(new WalletLegacy(currency, *node));
    std::unique_ptr<WalletLegacyObserver> observer(new WalletLegacyObserver());
    wallet->initAndGenerate(walletPassword);
    wallet->addObserver(observer.get());
    wallets.push_back(std::move(wallet));
    walletObservers.push_back(std::move(observer));
  }
  log(Logging::INFO, Logging::DEFAULT) << "Created wallets";

  nodeDaemons[0]->startMining(1, wallets[0]->getAddress());
  walletObservers[0]->waitActualBalanceUpdated();
  nodeDaemons[0]->stopMining();

  // The wallet follows its node with a delay; a wallet that stops following fails the run.
  size_t polls = 0;
  uint64_t nodeHeight = nodeDaemons[0]->getLocalHeight();
  uint32_t walletHeight = walletObservers[0]->getCurrentHeight();
  while (nodeHeight > walletHeight) {
    ASSERT_LT(polls, CATCH_UP_POLLS) << "wallet 0 stayed at height " << walletHeight << " while node 0 is at "
                                     << nodeHeight << " for " << CATCH_UP_POLLS << " s";
    ++polls;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    nodeHeight = nodeDaemons[0]->getLocalHeight();
    walletHeight = walletObservers[0]->getCurrentHeight();
  }

  log(Logging::INFO, Logging::DEFAULT) << "Mined money";
  reportBalances();

  WalletBalance w0pre = balanceOf(*wallets[0]);
  WalletBalance w1pre = balanceOf(*wallets[1]);
  uint64_t sendAmount = w0pre.actual / 2;

  ASSERT_TRUE(!transferMoney(0, 1, sendAmount, currency.minimumFee()));
  ASSERT_NO_FATAL_FAILURE(checkIncomingTransfer(1, sendAmount));

  reportBalances();

  WalletBalance w0after = balanceOf(*wallets[0]);
  WalletBalance w1after = balanceOf(*wallets[1]);

  log(Logging::INFO, Logging::DEFAULT)
      << "Both wallets together: " << currency.formatAmount(w0pre.total() + w1pre.total()) << " before, "
      << currency.formatAmount(w0after.total() + w1after.total()) << " after, fee "
      << currency.formatAmount(currency.minimumFee());

  ASSERT_EQ(w0pre.total() + w1pre.total() - currency.minimumFee(), w0after.total() + w1after.total());
  ASSERT_EQ(sendAmount, w1after.total() - w1pre.total());
}

TEST_F(IntegrationTest, BlockPropagationSpeed) {
  launchTestnet(3, Topology::line);
  ASSERT_NO_FATAL_FAILURE(makeNodeInterfaces());

  std::unique_ptr<IWalletLegacy> localWallet;
  makeWallet(localWallet, inodes.front(), "vorn");
  ASSERT_TRUE(localWallet != nullptr) << "no wallet over node 0";

  NodeObserver localObserver(*inodes.front());
  NodeObserver remoteObserver(*inodes.back());

  HeightProbe probe(nodeDaemons.size(), PROBE_INTERVAL);

  nodeDaemons[0]->startMining(1, localWallet->getAddress());

  size_t iterationCount = 0;
  while (true) {
    uint32_t localHeight = localObserver.waitLastKnownBlockHeightUpdated();
    auto localSeen = std::chrono::steady_clock::now();
    uint32_t remoteHeight = 0;

    if (localHeight != 0) {
      // Heights of node 2 other than node 0's are waited past; while node 0 keeps mining they
      // keep coming, so the repetition has a bound of its own.
      while (remoteHeight != localHeight) {
        ASSERT_LT(std::chrono::steady_clock::now() - localSeen, PROPAGATION_BOUND)
            << "node 2 did not report height " << localHeight << " within " << PROPAGATION_BOUND.count()
            << " s of node 0 (its last report: " << remoteHeight << ")";
        ASSERT_TRUE(
            remoteObserver.waitLastKnownBlockHeightUpdated(std::chrono::milliseconds(5000), remoteHeight));
      }
    }

    ++iterationCount;
    log(Logging::INFO, Logging::DEFAULT) << "Iteration " << iterationCount << ": "
                                         << "height = " << localHeight;
    if (localHeight != 0) {
      logPropagation(probe, localHeight);
    }

    if (iterationCount == 10) {
      break;
    }
  }

  nodeDaemons[0]->stopMining();
  probe.stop();
  logPropagationSummary();
}
