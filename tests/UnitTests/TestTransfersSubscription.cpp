// Checks of one transfers subscription driven directly: what it keeps, what it removes on
// a detach, an error or a deletion, and what its observer hears.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <system_error>
#include <tuple>
#include <vector>

#include "Logging/ConsoleLogger.h"
#include "chain/Currency.h"
#include "crypto/crypto.h"
#include "transfers/TransfersSubscription.h"
#include "unit-support/TransactionApiHelpers.h"

using namespace Quorvel;

namespace Quorvel {

// Records what the subscription reports; it calls on the check's own thread.
class TransfersObserver : public ITransfersObserver {
public:
  // The height arrives as uint32_t and is widened to uint64_t in the stored tuple, so no value is
  // lost.
  void onError(ITransfersSubscription*, uint32_t height, std::error_code ec) override {
    errors.emplace_back(height, ec);
  }
  void onTransactionUpdated(ITransfersSubscription*, const Crypto::Hash& transactionHash) override {
    updated.push_back(transactionHash);
  }
  void onTransactionDeleted(ITransfersSubscription*, const Crypto::Hash& transactionHash) override {
    deleted.push_back(transactionHash);
  }

  std::vector<std::tuple<uint64_t, std::error_code>> errors;
  // Holds one entry per notification, not per transaction: a hash appears twice when its
  // transaction is added and later confirmed. Entries stay in call order, which the checks rely on
  // when they index into it.
  std::vector<Crypto::Hash> updated;
  std::vector<Crypto::Hash> deleted;
};

}  // namespace Quorvel

namespace {

// Makes two unrelated key pairs, one for spending and one for viewing, so each call yields a new
// account that shares nothing with earlier ones.
AccountKeys generateAccount() {
  AccountKeys keys;
  Crypto::crypto_ops::generate_keys(keys.address.spendingPublicKey, keys.spendingSecretKey);
  Crypto::crypto_ops::generate_keys(keys.address.viewingPublicKey, keys.viewingSecretKey);
  return keys;
}

class TransfersSubscriptionTest : public testing::Test {
public:
  // Members are built in the order of their declaration, so logger, currency, account and
  // syncStart must stay declared before sub, whose construction reads them. The observer comes
  // last and is registered in the body, once it exists.
  TransfersSubscriptionTest()
      : logger(Logging::Level(4)),
        currency(CurrencyBuilder(logger).currency()),
        account(generateAccount()),
        syncStart{0, 0},
        sub(currency, AccountSubscription{account, syncStart, 10}) {
    sub.addObserver(&observer);
  }

  // Hands the subscription a transaction that pays its account. The input comes from a throwaway
  // account, so only the one output concerns the subscription, and outputInfo is what tells it so.
  // Passing UINT32_MAX as height and index gives an unconfirmed transaction, as the later checks
  // do.
  std::shared_ptr<ITransactionReader> addTransaction(uint64_t amount, uint32_t height, uint32_t globalIndex) {
    TestTransactionBuilder builder;
    auto unknownSender = generateAccount();
    builder.addTestInput(amount, unknownSender);
    auto outputInfo = builder.addTestKeyOutput(amount, globalIndex, account);
    // release() gives up the builder's result and the shared_ptr takes it over, so the caller can
    // keep the transaction after the builder is gone.
    auto tx = std::shared_ptr<ITransactionReader>(builder.build().release());

    TransactionBlockInfo blockInfo{height, 100000, 0};
    std::vector<TransactionOutputInformationIn> outputs = {outputInfo};
    sub.addTransaction(blockInfo, *tx, outputs, std::vector<std::string>());
    return tx;
  }

  Logging::ConsoleLogger logger;
  Currency currency;
  AccountKeys account;
  SyncStart syncStart;
  TransfersSubscription sub;
  TransfersObserver observer;
};

}  // namespace

TEST_F(TransfersSubscriptionTest, getInitParameters) {
  ASSERT_EQ(syncStart.height, sub.getSyncStart().height);
  ASSERT_EQ(syncStart.timestamp, sub.getSyncStart().timestamp);
  ASSERT_EQ(account.address, sub.getAddress());
  // Compares the whole structure byte by byte, so the secret keys are covered along with the
  // address.
  ASSERT_EQ(0, std::memcmp(&account, &sub.getKeys(), sizeof(account)));
}

// Two transactions paying the account are kept and reported in order; a third that neither pays it
// nor spends from it leaves both counts at 2.
TEST_F(TransfersSubscriptionTest, addTransaction) {
  auto tx1 = addTransaction(10000, 1, 0);
  auto tx2 = addTransaction(10000, 2, 1);

  // this transaction should not be added, so no notification
  auto tx = createTransaction();
  KeyInput input;
  input.amount = 20000;
  input.ringOffsets.push_back(1);
  {
    // The random generator is shared state guarded by random_lock, so the lock must be held around
    // the call; the inner scope frees it straight afterwards.
    std::lock_guard<std::mutex> lock(Crypto::random_lock);
    Crypto::generate_random_bytes(sizeof(input.spentKeyImage), &input.spentKeyImage);
  }
  tx->addKeyInput(input);
  // The output list is empty and the key image is random, so nothing links this transaction to the
  // account.
  sub.addTransaction(TransactionBlockInfo{2, 100000, 0}, *tx, std::vector<TransactionOutputInformationIn>(),
                     std::vector<std::string>());

  ASSERT_EQ(2, sub.getContainer().transactionsCount());
  ASSERT_EQ(2, observer.updated.size());
  ASSERT_EQ(tx1->getTransactionHash(), observer.updated[0]);
  ASSERT_EQ(tx2->getTransactionHash(), observer.updated[1]);
}

// The detach height is inclusive: detaching at 11 removes the transaction at height 11, keeps the
// one at 10 and reports just the removed hash.
TEST_F(TransfersSubscriptionTest, onBlockchainDetach) {
  addTransaction(10000, 10, 0);
  auto txHash = addTransaction(10000, 11, 1)->getTransactionHash();
  ASSERT_EQ(2, sub.getContainer().transactionsCount());

  sub.onBlockchainDetach(11);

  ASSERT_EQ(1, sub.getContainer().transactionsCount());
  ASSERT_EQ(1, observer.deleted.size());
  ASSERT_EQ(txHash, observer.deleted[0]);
}

// An error is passed on to the observer each time, but transactions go only from the given height
// upwards. With heights 10 and 11 held, an error at 12 removes nothing and an error at 11 removes
// one.
TEST_F(TransfersSubscriptionTest, onError) {
  std::error_code err(22, std::generic_category());

  addTransaction(10000, 10, 0);
  addTransaction(10000, 11, 1);
  ASSERT_EQ(2, sub.getContainer().transactionsCount());

  sub.onError(err, 12);
  ASSERT_EQ(2, sub.getContainer().transactionsCount());
  ASSERT_EQ(1, observer.errors.size());
  ASSERT_EQ(std::make_tuple(12, err), observer.errors[0]);

  sub.onError(err, 11);
  ASSERT_EQ(1, sub.getContainer().transactionsCount());  // one transaction should be detached
  ASSERT_EQ(2, observer.errors.size());
  ASSERT_EQ(std::make_tuple(12, err), observer.errors[0]);
  ASSERT_EQ(std::make_tuple(11, err), observer.errors[1]);
}

// Only a step to a lower height is refused: after 10, moving to 9 throws.
TEST_F(TransfersSubscriptionTest, advanceHeight) {
  ASSERT_TRUE(sub.advanceHeight(10));
  ASSERT_ANY_THROW(sub.advanceHeight(9));  // can't go backwards
}

TEST_F(TransfersSubscriptionTest, markTransactionConfirmed) {
  auto txHash = addTransaction(10000, UINT32_MAX, UINT32_MAX)->getTransactionHash();
  ASSERT_EQ(1, sub.getContainer().transactionsCount());
  ASSERT_EQ(1, observer.updated.size());  // added

  // The list has one entry, matching the single output built by addTransaction. Confirming
  // notifies the observer again, which brings its count from 1 to 2.
  sub.markTransactionConfirmed(TransactionBlockInfo{10, 100000, 0}, txHash, {1});

  ASSERT_EQ(2, observer.updated.size());  // added + updated
  ASSERT_EQ(txHash, observer.updated[0]);
}

// An unconfirmed transaction is removed by its hash, with no detach involved, and the observer
// hears of it through the same deletion call as after a detach.
TEST_F(TransfersSubscriptionTest, deleteUnconfirmedTransaction) {
  auto txHash = addTransaction(10000, UINT32_MAX, UINT32_MAX)->getTransactionHash();
  ASSERT_EQ(1, sub.getContainer().transactionsCount());

  sub.deleteUnconfirmedTransaction(txHash);

  ASSERT_EQ(0, sub.getContainer().transactionsCount());
  ASSERT_EQ(1, observer.deleted.size());
  ASSERT_EQ(txHash, observer.deleted[0]);
}
