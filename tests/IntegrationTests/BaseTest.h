#pragma once

#include <gtest/gtest.h>

#include "Logging/ConsoleLogger.h"
#include "chain/Currency.h"
#include "dispatcher/Dispatcher.h"
#include "functional-harness/TestNetwork.h"

namespace Tests {

// Fixture of the runs that drive a Tests::TestNetwork: its own dispatcher, a console logger,
// the test-network currency and an empty network. TearDown shuts the network down after every
// outcome of the body (a failed assertion or an exception included); the network's destructor
// still stops whatever a failing shutdown left running.
class BaseTest : public testing::Test {
public:
  BaseTest()
      : logger(Logging::DEBUGGING),
        currency(Quorvel::CurrencyBuilder(logger).testnet(true).currency()),
        network(dispatcher, currency) {}

protected:
  void TearDown() override { network.shutdown(); }

  System::Dispatcher dispatcher;
  Logging::ConsoleLogger logger;
  Quorvel::Currency currency;
  TestNetwork network;
};

}  // namespace Tests
