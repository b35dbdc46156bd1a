// The cache's ids, notifications and saved form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/MemoryInputStream.h"
#include "Common/StringOutputStream.h"
#include "Logging/ConsoleLogger.h"
#include "chain/Currency.h"
#include "chain/TransactionExtra.h"
#include "wallet/WalletUserTransactionsCache.h"

using namespace Quorvel;

namespace {

// Records which observer operations an event calls.
class RecordingObserver : public IWalletLegacyObserver {
public:
  void externalTransactionCreated(size_t id) override { calls.push_back("external " + std::to_string(id)); }
  void transactionUpdated(size_t id) override { calls.push_back("updated " + std::to_string(id)); }
  // Keeps the error's number beside the id, so a send that succeeded reads "sent 0 0": id 0, error
  // value 0.
  void sendTransactionCompleted(size_t id, std::error_code ec) override {
    calls.push_back("sent " + std::to_string(id) + " " + std::to_string(ec.value()));
  }
  std::vector<std::string> calls;
};

// Only the first byte differs, so equal numbers give equal hashes and a test can name the same
// transaction again later.
Crypto::Hash hashOf(uint8_t n) {
  Crypto::Hash h = {};
  h.data[0] = n;
  return h;
}

// Each test gets a fresh fixture, so ids start at 0 and the observer's record starts empty.
class WalletCacheTest : public testing::Test {
public:
  // The payment id is read back out of the extra instead of being built apart, so the two agree.
  WalletCacheTest() : logger(Logging::ERROR), currency(CurrencyBuilder(logger).currency()) {
    createTxExtraWithPaymentId(std::string(64, 'a'), extra);
    getPaymentIdFromTxExtra(extra, paymentId);
    observers.add(&observer);
  }

  TransactionInformation info(uint8_t n, uint32_t height) {
    TransactionInformation i;
    i.transactionHash = hashOf(n);
    i.blockHeight = height;
    i.extra = extra;
    i.paymentId = paymentId;
    return i;
  }

  // The cache hands its events back instead of calling observers itself: nothing reaches the
  // record until they are notified here, in the order the cache returned them.
  void deliver(WalletUserTransactionsCache::Events events) {
    for (auto& e : events) {
      e->notify(observers);
    }
  }

  void update(const TransactionInformation& i, int64_t balance) {
    deliver(cache.onTransactionUpdated(i, balance, {}, {}, currency));
  }

  // One id is asked for, so the answer is at index 0. This relies on the query answering even for
  // an id with no transactions, as a test below checks.
  size_t indexed() { return cache.getTransactionsByPaymentIds({paymentId})[0].transactions.size(); }

  // Members are initialised in this order: the logger must stay ahead of the currency, which is
  // built from it.
  Logging::ConsoleLogger logger;
  Currency currency;
  std::vector<uint8_t> extra;
  Crypto::Hash paymentId;
  WalletUserTransactionsCache cache;
  RecordingObserver observer;
  Tools::ObserverManager<IWalletLegacyObserver> observers;
};

TEST_F(WalletCacheTest, IdsCountFromZeroAndADeletedTransactionComesBackUnderItsId) {
  update(info(1, 5), 100);
  update(info(2, 6), 200);
  deliver(cache.onTransactionDeleted(hashOf(1)));

  // A deletion marks the entry and keeps its slot, so the other transaction's id does not shift.
  EXPECT_EQ(2u, cache.getTransactionCount());
  EXPECT_EQ(WalletLegacyTransactionState::Deleted, cache.getTransaction(0).state);
  EXPECT_EQ(WALLET_LEGACY_UNCONFIRMED_TRANSACTION_HEIGHT, cache.getTransaction(0).blockHeight);
  EXPECT_EQ(100, cache.getTransaction(0).totalAmount);  // the amount survives the deletion
  EXPECT_EQ(1u, indexed());

  update(info(1, WALLET_LEGACY_UNCONFIRMED_TRANSACTION_HEIGHT), 100);  // back from the pool
  EXPECT_EQ(2u, cache.getTransactionCount());
  EXPECT_EQ(0u, cache.findTransactionByHash(hashOf(1)));
  EXPECT_EQ(WalletLegacyTransactionState::Active, cache.getTransaction(0).state);
  EXPECT_EQ(1u, indexed());  // unconfirmed: not indexed yet

  // A block height puts the returned transaction back into the index, from 1 to 2.
  update(info(1, 9), 100);
  EXPECT_EQ(2u, indexed());

  // Each transaction is external once; every later change is an update.
  std::vector<std::string> expected = {"external 0", "external 1", "updated 0", "updated 0", "updated 0"};
  // The three updates of id 0 are its deletion, its return to the pool and its block at height 9.
  EXPECT_EQ(expected, observer.calls);
}

TEST_F(WalletCacheTest, OwnSendIsNeverExternalAndTheChainKeepsItsId) {
  std::vector<WalletLegacyTransfer> transfers = {{"address one", 30}, {"address two", 40}};
  TransactionId id = cache.addNewTransaction(hashOf(7), 70, 10, "", transfers, 0, 1234);
  EXPECT_EQ(0u, id);
  // The total is signed: minus the amount 70 (30 + 40) and the fee 10.
  EXPECT_EQ(-80, cache.getTransaction(id).totalAmount);
  EXPECT_EQ(WalletLegacyTransactionState::Sending, cache.getTransaction(id).state);
  EXPECT_EQ(2u, cache.getTransferCount());
  // The two transfers are numbered 0 and 1, so 2 is just past the end and gives the invalid id
  // instead of throwing.
  EXPECT_EQ(id, cache.findTransactionByTransferId(1));
  EXPECT_EQ(WALLET_LEGACY_INVALID_TRANSACTION_ID, cache.findTransactionByTransferId(2));

  // The cache knows this hash from the send, so the sighting is recorded as an update of id 0, not
  // as a new external transaction.
  update(info(7, WALLET_LEGACY_UNCONFIRMED_TRANSACTION_HEIGHT), -80);  // the pool shows it first
  deliver(cache.onSendCompleted(id, std::error_code()));
  EXPECT_EQ(WalletLegacyTransactionState::Active, cache.getTransaction(id).state);

  std::vector<std::string> expected = {"updated 0", "sent 0 0"};
  EXPECT_EQ(expected, observer.calls);
}

TEST_F(WalletCacheTest, FailedSendIsMarkedFailed) {
  TransactionId id = cache.addNewTransaction(hashOf(3), 5, 1, "", {{"a", 5}}, 0, 0);
  deliver(cache.onSendCompleted(id, std::make_error_code(std::errc::io_error)));
  EXPECT_EQ(WalletLegacyTransactionState::Failed, cache.getTransaction(id).state);
}

TEST_F(WalletCacheTest, QueryAnswersEveryRequestedIdInOrder) {
  update(info(1, 5), 100);
  Crypto::Hash other = hashOf(99);
  // An unknown id and a repeated one each get an answer of their own, so callers can match answers
  // to requests by position.
  auto payments = cache.getTransactionsByPaymentIds({other, paymentId, other});
  ASSERT_EQ(3u, payments.size());
  EXPECT_EQ(other, payments[0].paymentId);
  EXPECT_TRUE(payments[0].transactions.empty());
  EXPECT_EQ(paymentId, payments[1].paymentId);
  EXPECT_EQ(1u, payments[1].transactions.size());
  EXPECT_TRUE(payments[2].transactions.empty());
}

TEST_F(WalletCacheTest, ExtraWithoutPaymentIdIsNotIndexed) {
  auto i = info(1, 5);
  // The paymentId field keeps its valid value, so the index must go by what the extra holds, not
  // by that field.
  i.extra = {0x01, 0x02};  // not a payment id nonce
  update(i, 100);
  EXPECT_EQ(0u, indexed());
  // A failed reading of the extra must not file the transaction under the all-zero id either.
  EXPECT_TRUE(cache.getTransactionsByPaymentIds({Crypto::Hash{}})[0].transactions.empty());
}

TEST_F(WalletCacheTest, SavedCacheReadsBackWithItsIndex) {
  update(info(1, 5), 100);
  // The three entries cover different states: one confirmed and indexed, one still sending with a
  // transfer, one deleted.
  cache.addNewTransaction(hashOf(2), 50, 10, "memo", {{"somebody", 50}}, 7, 99);
  update(info(3, 8), 300);
  deliver(cache.onTransactionDeleted(hashOf(3)));

  std::string bytes;
  Common::StringOutputStream out(bytes);
  cache.save(out);

  WalletUserTransactionsCache loaded;
  Common::MemoryInputStream in(bytes.data(), bytes.size());
  loaded.load(in);
  // The load must use up exactly what the save wrote.
  EXPECT_TRUE(in.endOfStream());

  ASSERT_EQ(cache.getTransactionCount(), loaded.getTransactionCount());
  for (TransactionId id = 0; id < cache.getTransactionCount(); ++id) {
    const auto& a = cache.getTransaction(id);
    const auto& b = loaded.getTransaction(id);
    EXPECT_EQ(a.hash, b.hash);
    EXPECT_EQ(a.totalAmount, b.totalAmount);
    EXPECT_EQ(a.blockHeight, b.blockHeight);
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(a.extra, b.extra);
    EXPECT_EQ(a.fee, b.fee);
    EXPECT_EQ(a.firstTransferId, b.firstTransferId);
    EXPECT_EQ(a.transferCount, b.transferCount);
  }
  WalletLegacyTransfer transfer;
  ASSERT_TRUE(loaded.getTransfer(0, transfer));
  EXPECT_EQ("somebody", transfer.address);
  EXPECT_EQ(50, transfer.amount);
  // Only the first transaction counts: the deleted one left the index before the save and must not
  // return with the load.
  EXPECT_EQ(1u, loaded.getTransactionsByPaymentIds({paymentId})[0].transactions.size());
  EXPECT_EQ(2u, loaded.findTransactionByHash(hashOf(3)));

  // Every truncation is refused and leaves the cache as it was.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    // The cuts run from no bytes at all to one short of the whole, each loaded into a cache that
    // already holds three transactions.
    Common::MemoryInputStream part(bytes.data(), cut);
    EXPECT_ANY_THROW(loaded.load(part)) << cut;
  }
  EXPECT_EQ(3u, loaded.getTransactionCount());
}

}  // namespace
