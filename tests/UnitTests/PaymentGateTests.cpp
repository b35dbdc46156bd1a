// Checks of the payment service over the generated chain: a fresh wallet file opened by
// the service, an address created through it, and the balances it reports once the
// chain has paid that address.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "Logging/ConsoleLogger.h"
#include "chain/Currency.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/Timer.h"
#include "payment-service/WalletConfiguration.h"
#include "payment-service/WalletFactory.h"
#include "payment-service/WalletService.h"
#include "unit-support/INodeStubs.h"
#include "unit-support/TestBlockchainGenerator.h"
#include "wallet-green/IWallet.h"

using namespace PaymentService;
using namespace Quorvel;

class PaymentGateTest : public testing::Test {
public:
  PaymentGateTest()
      : logger(Logging::Level(4)),
        currency(CurrencyBuilder(logger).currency()),
        generator(currency),
        nodeStub(generator) {}

  WalletConfiguration createWalletConfiguration(const std::string& walletFile = "yfuprsdj.isd") const {
    return WalletConfiguration{walletFile, "vorn"};
  }

  // The service is built on a reference to the wallet, which the fixture keeps, so a returned
  // service must be gone before this is called again: the reset destroys the earlier wallet.
  std::unique_ptr<WalletService> createWalletService(const WalletConfiguration& cfg) {
    wallet.reset(WalletFactory::createWallet(currency, nodeStub, dispatcher));
    std::unique_ptr<WalletService> service(
        new WalletService(currency, dispatcher, nodeStub, *wallet, cfg, logger));
    service->init();
    return service;
  }

  void generateWallet(const WalletConfiguration& conf) {
    // Removes a wallet file left by an earlier run, so that generation starts from nothing. If
    // there is no such file, unlink just fails and its result is not needed.
    unlink(conf.walletFile.c_str());
    generateNewWallet(currency, conf, logger, dispatcher);
  }

protected:
  // Members are built in this order, and the currency, generator and node stub each take an
  // earlier one. The wallet comes last and is therefore destroyed before the dispatcher and node
  // it was created with.
  Logging::ConsoleLogger logger;
  Currency currency;
  TestBlockchainGenerator generator;
  INodeTrivialRefreshStub nodeStub;
  System::Dispatcher dispatcher;
  std::unique_ptr<IWallet> wallet;
};

TEST_F(PaymentGateTest, createWallet) {
  auto cfg = createWalletConfiguration();
  generateWallet(cfg);
  auto service = createWalletService(cfg);
}

TEST_F(PaymentGateTest, addTransaction) {
  auto cfg = createWalletConfiguration();
  generateWallet(cfg);
  auto service = createWalletService(cfg);

  std::string addressStr;
  ASSERT_TRUE(!service->createAddress(addressStr));

  AccountPublicAddress address;
  ASSERT_TRUE(currency.parseAccountAddressString(addressStr, address));

  // Two rewards are buried under eleven empty blocks and a third stays near the top, so two should
  // be spendable while one is still pending.
  generator.getBlockRewardForAddress(address);
  generator.getBlockRewardForAddress(address);
  generator.generateEmptyBlocks(11);
  generator.getBlockRewardForAddress(address);

  nodeStub.updateObservers();

  System::Timer(dispatcher).sleep(std::chrono::nanoseconds(2000000000));

  uint64_t pending = 0, actual = 0;

  service->getBalance(actual, pending);

  // Without these two checks, a wallet that had seen no payment would pass the comparison below,
  // since 0 * 2 equals 0.
  ASSERT_NE(0, pending);
  ASSERT_NE(0, actual);

  ASSERT_EQ(pending * 2, actual);
}
