// Checks of the payment-id index of the legacy wallet's transaction cache: a transaction
// is found by its payment id only while it is confirmed, carries an extra and moves money.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Logging/ConsoleLogger.h"
#include "chain/Currency.h"
#include "chain/TransactionExtra.h"
#include "wallet/WalletUserTransactionsCache.h"

using namespace Quorvel;

class WalletUserTransactionsCacheTest : public testing::Test {
public:
  // The id is encoded into extra and then read back from it, so paymentId and extra describe the
  // same id. The text has 64 hex digits, which make the 32 bytes of a hash.
  WalletUserTransactionsCacheTest()
      : logger(Logging::Level(4)),
        currency(CurrencyBuilder(logger).currency()),
        paymentIdText("deadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeef"),
        cache(86400) {
    createTxExtraWithPaymentId(paymentIdText, extra);
    getPaymentIdFromTxExtra(extra, paymentId);
  }

  TransactionInformation buildTransactionInformation() {
    TransactionInformation info;
    // The payment id doubles as the transaction hash, which is why a check can later compare the
    // found hash with paymentId.
    info.transactionHash = reinterpret_cast<const Crypto::Hash&>(paymentId);
    info.blockHeight = 1;
    info.extra = extra;
    info.paymentId = paymentId;
    return info;
  }

  // Both deposit lists stay empty, so the balance argument alone decides whether the transaction
  // moves money.
  void updateTransaction(const TransactionInformation& info, int64_t balance) {
    std::vector<TransactionOutputInformation> newDeposits;
    std::vector<TransactionOutputInformation> spentDeposits;
    cache.onTransactionUpdated(info, balance, newDeposits, spentDeposits, currency);
  }

  // Asks for a single id and reads entry 0, so it depends on the cache returning an entry even
  // when no transaction matches; the checks that expect 0 use exactly that.
  size_t indexedCount() { return cache.getTransactionsByPaymentIds({paymentId})[0].transactions.size(); }

  Logging::ConsoleLogger logger;
  Currency currency;
  const std::string paymentIdText;
  WalletUserTransactionsCache cache;
  Crypto::Hash paymentId;
  std::vector<uint8_t> extra;
  // Each check adds at most one transaction, so the first id, 0, is the one to look up.
  const size_t transactionId = 0;
};

TEST_F(WalletUserTransactionsCacheTest, TransactionIsAddedToIndexWhenItIsConfirmed) {
  updateTransaction(buildTransactionInformation(), 1000);

  ASSERT_EQ(1, indexedCount());
  ASSERT_EQ(paymentId, cache.getTransactionsByPaymentIds({paymentId})[0].transactions[0].hash);
}

// 0xFFFFFFFF is the largest 32-bit height and marks a transaction that is in no block yet.
TEST_F(WalletUserTransactionsCacheTest, TransactionWithInvalidHeightIsNotAdded) {
  auto info = buildTransactionInformation();
  info.blockHeight = 0xFFFFFFFF;
  updateTransaction(info, 1000);

  ASSERT_EQ(0, indexedCount());
}

// Only extra is cleared while info.paymentId stays set, so a filled paymentId field alone must not
// put the transaction in the index.
TEST_F(WalletUserTransactionsCacheTest, TransactionWithEmptyExtraIsNotAdded) {
  auto info = buildTransactionInformation();
  info.extra.clear();
  updateTransaction(info, 1000);

  ASSERT_EQ(0, indexedCount());
}

TEST_F(WalletUserTransactionsCacheTest, TransactionWithInvalidAmountIsNotAdded) {
  updateTransaction(buildTransactionInformation(), 0);

  ASSERT_EQ(0, indexedCount());
}

// Deletion goes by hash, so the hash is first fetched from the cache by id. The index has to drop
// its entry along with the transaction.
TEST_F(WalletUserTransactionsCacheTest, TransactionIsRemovedFromIndexWhenItIsRemovedFromCache) {
  updateTransaction(buildTransactionInformation(), 1000);

  ASSERT_EQ(1, indexedCount());

  cache.onTransactionDeleted(cache.getTransaction(transactionId).hash);

  ASSERT_EQ(0, indexedCount());
}
