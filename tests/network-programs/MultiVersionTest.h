#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "IntegrationTests/RunObservers.h"
#include "Logging/LoggerRef.h"
#include "functional-harness/BaseFunctionalTests.h"

// A network of one node per configured node program, joined in a line: every node mines a block
// for every node's wallet, the money is unlocked, every wallet pays every other wallet, and the
// run waits until every wallet holds what those payments call for. Failure is an exception.
// Waits that would otherwise have no end are bounded by Quorvel::UNTIMED_WAIT_BOUND and throw
// std::runtime_error naming what did not happen.
class MultiVersionTest : public Tests::Common::BaseFunctionalTests {
public:
  MultiVersionTest(const Quorvel::Currency& currency, System::Dispatcher& dispatcher,
                   const Tests::Common::BaseFunctionalTestsConfig& config, Logging::ILogger& log);
  // Takes the observers off their wallets first; the base then stops the nodes.
  ~MultiVersionTest();

  void run();
  // One node client, wallet and wallet observer per node, entry k belonging to node k.
  void createWallets();

private:
  uint64_t waitLocalHeight(size_t node, bool equal, uint64_t height);
  void waitWalletsSynchronized(uint64_t height);
  void waitTotalBalance(size_t wallet, uint64_t expected);
  void logBalances();

  size_t m_nodeCount;
  const Tests::Common::BaseFunctionalTestsConfig& m_config;
  std::vector<std::unique_ptr<Quorvel::INode>> m_nodes;
  std::vector<std::unique_ptr<Quorvel::IWalletLegacy>> m_wallets;
  std::vector<std::unique_ptr<Quorvel::WalletLegacyObserver>> m_observers;
  Logging::LoggerRef logger;
};

// Runs MultiVersionTest over the given currency, dispatcher and configuration with a console
// logger of its own; a normal return means the run went through.
void testMultiVersion(const Quorvel::Currency& currency, System::Dispatcher& dispatcher,
                      const Tests::Common::BaseFunctionalTestsConfig& config);
