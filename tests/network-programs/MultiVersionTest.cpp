/*
 * Checks that nodes started from the configured programs can mine and pay one another, by driving
 * their wallets and comparing balances with sums kept here. testMultiVersion builds the object and
 * calls run, which launches the nodes, has createWallets fill the parallel vectors, and then
 * mines, unlocks, pays and compares, in that order. The vectors share one index, so entry k of the
 * wallets and observers belongs to node k. Between steps the private wait helpers re-read heights
 * or balances against a deadline and end in expired when it passes, so a stalled step surfaces as
 * an exception that unwinds through the destructor.
 */
#include "network-programs/MultiVersionTest.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "Logging/ConsoleLogger.h"
#include "chain/Account.h"

using namespace Logging;
using Tests::Common::BaseFunctionalTestsConfig;

namespace {

std::string shortAddress(const std::string& address) {
  return address.substr(0, 6);
}

std::chrono::steady_clock::time_point boundDeadline() {
  return std::chrono::steady_clock::now() + Quorvel::UNTIMED_WAIT_BOUND;
}

// Takes the first part of a sentence and adds the bound: "wallet 1 did not synchronize to height
// 40 (it reports 38)" gains " within N s". It does not return, so callers need no code after it.
[[noreturn]] void expired(const std::string& what) {
  throw std::runtime_error(what + " within " + std::to_string(Quorvel::UNTIMED_WAIT_BOUND.count()) + " s");
}

}  // namespace

// The configuration is held by reference and must outlive this object. The node count is taken
// once here and does not follow later changes to the list of daemons.
MultiVersionTest::MultiVersionTest(const Quorvel::Currency& currency, System::Dispatcher& dispatcher,
                                   const BaseFunctionalTestsConfig& config, ILogger& log)
    : BaseFunctionalTests(dispatcher, currency, config),
      m_nodeCount(config.daemons.size()),
      m_config(config),
      logger(log, "MultiVersion") {}

MultiVersionTest::~MultiVersionTest() {
  // The observers go before the wallets (members die in reverse order), and a wallet may
  // still be notifying from its own threads.
  for (size_t k = 0; k < m_observers.size() && k < m_wallets.size(); ++k) {
    // createWallets stores an empty wallet before it throws because of it, so a null entry can get
    // here when run ends early.
    if (m_wallets[k]) {
      m_wallets[k]->removeObserver(m_observers[k].get());
    }
  }
}

// Pushes the three entries of a node together, even when the wallet is empty, so that the indexes
// stay in step. The header declares nodes before wallets, so a node client is destroyed after the
// wallet made from it.
void MultiVersionTest::createWallets() {
  for (auto& daemon : nodeDaemons) {
    std::unique_ptr<Quorvel::INode> node;
    std::unique_ptr<Quorvel::IWalletLegacy> wallet;
    daemon->makeINode(node);
    makeWallet(wallet, node, "vorn");
    std::unique_ptr<Quorvel::WalletLegacyObserver> observer(new Quorvel::WalletLegacyObserver());
    if (wallet) {
      wallet->addObserver(observer.get());
    }
    m_nodes.push_back(std::move(node));
    m_wallets.push_back(std::move(wallet));
    m_observers.push_back(std::move(observer));
  }
  // A node that gave no client leaves an empty wallet: fail here rather than on a null wallet.
  for (size_t k = 0; k < m_wallets.size(); ++k) {
    if (!m_wallets[k]) {
      throw std::runtime_error("no node client for node " + std::to_string(k));
    }
  }
}

// Polls node `node` once a second until its height equals `height` (equal) or differs from it
// (!equal); returns the height that ended the wait.
uint64_t MultiVersionTest::waitLocalHeight(size_t node, bool equal, uint64_t height) {
  // Fixed once before the loop, so the bound covers the whole wait and does not start again with
  // each poll.
  auto deadline = boundDeadline();
  for (;;) {
    uint64_t current = nodeDaemons[node]->getLocalHeight();
    // One test serves both directions. With height 5 and equal false, a reading of 5 gives true ==
    // false and the wait goes on, while 6 gives false == false and 6 is returned.
    if ((current == height) == equal) {
      return current;
    }
    // Looked at after the height has been read, so a target met on the last poll still counts
    // although the time has run out.
    if (std::chrono::steady_clock::now() >= deadline) {
      expired("node " + std::to_string(node) + (equal ? " did not reach height " : " did not leave height ") +
              std::to_string(height) + " (last height " + std::to_string(current) + ")");
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

void MultiVersionTest::waitWalletsSynchronized(uint64_t height) {
  auto deadline = boundDeadline();
  for (size_t k = 0; k < m_observers.size();) {
    uint32_t walletHeight = m_observers[k]->getCurrentHeight();
    if (walletHeight < height) {
      if (std::chrono::steady_clock::now() >= deadline) {
        expired("wallet " + std::to_string(k) + " did not synchronize to height " + std::to_string(height) +
                " (it reports " + std::to_string(walletHeight) + ")");
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // Starting over after a pause means that a return follows one pass, without a sleep in it,
      // in which each wallet was at the height or above it. The deadline is shared by the wallets,
      // not renewed for each.
      k = 0;
    } else {
      ++k;
    }
  }
}

void MultiVersionTest::waitTotalBalance(size_t wallet, uint64_t expected) {
  // Each wait for a change is bounded by the observer; the deadline also ends a balance that
  // keeps changing without ever reaching the target.
  auto deadline = boundDeadline();
  for (;;) {
    // Pending and actual money are added, so a payment counts as soon as the wallet shows it,
    // whether or not it can be spent yet.
    uint64_t total = m_wallets[wallet]->pendingBalance() + m_wallets[wallet]->actualBalance();
    if (total == expected) {
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      expired("wallet " + std::to_string(wallet) + " did not reach the total balance " +
              harnessCurrency.formatAmount(expected) + " (it holds " + harnessCurrency.formatAmount(total) +
              ")");
    }
    logger(INFO) << wallet << " - total: " << harnessCurrency.formatAmount(total) << ", waiting";
    m_observers[wallet]->waitTotalBalanceUpdated();
  }
}

void MultiVersionTest::logBalances() {
  for (auto& wallet : m_wallets) {
    uint64_t actual = wallet->actualBalance();
    uint64_t pending = wallet->pendingBalance();
    logger(INFO, BRIGHT_GREEN) << "Wallet " << shortAddress(wallet->getAddress()) << ": "
                               << harnessCurrency.formatAmount(actual) << " / "
                               << harnessCurrency.formatAmount(pending)
                               << " total = " << harnessCurrency.formatAmount(actual + pending);
  }
}

void MultiVersionTest::run() {
  if (m_config.daemons.empty()) {
    logger(ERROR, BRIGHT_RED) << "No daemons configured, exiting";
    return;
  }

  launchTestnet(m_nodeCount, Topology::line);
  createWallets();

  const size_t n = m_nodeCount;
  // Carried from one mining round to the next: it is the height the next miner has to reach before
  // it may start.
  uint64_t height = nodeDaemons[0]->getLocalHeight();

  // Every node mines a block for every wallet.
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      logger(INFO, BRIGHT_YELLOW) << "Starting mining from node " << i << " -> wallet at node " << j;
      // The previous block may have come from another node. Waiting for it here makes node i build
      // on that block instead of mining a rival one at the same height.
      waitLocalHeight(i, true, height);
      logger(INFO) << "Starting mining at height " << height;
      nodeDaemons[i]->startMining(1, m_wallets[j]->getAddress());
      uint64_t mined = waitLocalHeight(i, false, height);
      nodeDaemons[i]->stopMining();
      logger(INFO) << "Block mined, new height = " << mined;
      // Read again after mining has stopped, because further blocks may have been found since the
      // wait returned. Using the older value could leave the next equality wait looking for a
      // height already passed.
      height = nodeDaemons[i]->getLocalHeight();
      logger(INFO, BRIGHT_YELLOW) << "Waiting for balance to change";
      if (!m_observers[j]->waitPendingBalanceUpdated(
              std::chrono::seconds(5 * harnessCurrency.blockTimeTarget()))) {
        logger(ERROR, BRIGHT_RED) << "Timeout waiting for balance to change!";
        throw std::runtime_error("Timeout");
      }
    }
  }

  // Unlock the mined money by mining for an account of no wallet, then let every wallet catch up.
  Quorvel::AccountBase minerAccount;
  // Rewards and fees go to this fresh account, which none of the wallets holds, so the blocks
  // mined from here on add nothing to the balances under test.
  minerAccount.generate();
  const std::string minerAddress = harnessCurrency.accountAddressAsString(minerAccount);
  logger(INFO, BRIGHT_YELLOW) << "Starting to mine blocks to unlock money";
  nodeDaemons[0]->startMining(1, minerAddress);
  // Mining goes on until the last of these waits has returned, since it is new blocks that unlock
  // the money.
  for (auto& observer : m_observers) {
    observer->waitActualBalanceUpdated();
  }
  nodeDaemons[0]->stopMining();
  logger(INFO, BRIGHT_YELLOW) << "Unlocked all, waiting for all daemons to sync blockchain";
  // Taken once the miner has stopped, which gives the wallets a target that this node no longer
  // moves.
  uint64_t minerHeight = nodeDaemons[0]->getLocalHeight();
  logger(INFO) << "Miner height: " << minerHeight;
  waitWalletsSynchronized(minerHeight);
  logger(INFO) << "OK";

  std::vector<uint64_t> expected;
  for (auto& observer : m_observers) {
    expected.push_back(observer->getTotalBalance());
  }
  logBalances();

  // Every wallet pays every other wallet.
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      if (i == j) {
        continue;
      }
      // The amount tells the pair apart: wallet 2 pays wallet 1 2100 coins, and wallet 0 pays
      // wallet 1 100. As i and j differ, it is at least 100 coins.
      int64_t amount = static_cast<int64_t>((1000 * i + 100 * j) * harnessCurrency.coin());
      logger(INFO, BRIGHT_YELLOW) << "Sending from " << shortAddress(m_wallets[i]->getAddress()) << " to "
                                  << shortAddress(m_wallets[j]->getAddress())
                                  << " amount = " << harnessCurrency.formatAmount(amount);
      Quorvel::WalletLegacyTransfer transfer;
      transfer.address = m_wallets[j]->getAddress();
      transfer.amount = amount;
      auto id = m_wallets[i]->sendTransaction(transfer, harnessCurrency.minimumFee(), "", 0, 0, {}, 0);
      // The sender bears the fee. With two nodes, wallet 0 pays 100 coins and receives 1000, so
      // its target is 900 coins higher less one fee, and that of wallet 1 is 900 coins lower less
      // one fee.
      expected[i] -= static_cast<uint64_t>(amount) + harnessCurrency.minimumFee();
      expected[j] += static_cast<uint64_t>(amount);
      // Waiting here settles one payment before the next begins. A failed one throws, so the sums
      // already adjusted for it are not used.
      std::error_code result = m_observers[i]->waitSendResult(id);
      if (result) {
        std::string text = "Failed to send transaction: " + result.message();
        logger(ERROR, BRIGHT_RED) << text;
        throw std::runtime_error(text);
      }
      logger(INFO) << "Sent successfully";
    }
  }

  // Mine until every wallet shows what the payments call for.
  nodeDaemons[0]->startMining(1, minerAddress);
  // The wallets can be awaited in turn while mining runs, because the new blocks reward none of
  // them and a total that has reached its target stays there.
  for (size_t k = 0; k < m_wallets.size(); ++k) {
    logger(INFO) << k << " Expected target balance: " << harnessCurrency.formatAmount(expected[k]);
    waitTotalBalance(k, expected[k]);
  }
  nodeDaemons[0]->stopMining();
  logBalances();
}

void testMultiVersion(const Quorvel::Currency& currency, System::Dispatcher& dispatcher,
                      const BaseFunctionalTestsConfig& config) {
  // Declared before the test object, so it is still there when that object's destructor runs.
  ConsoleLogger log(DEBUGGING);
  MultiVersionTest test(currency, dispatcher, config, log);
  test.run();
}
