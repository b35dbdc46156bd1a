// Tests of the transfers synchronizer over a scripted node: subscriptions sharing a view
// key, a subscription added after its view key was synchronized, removal from inside a
// notification, pool transactions, and a state that fails to load.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <vector>

#include "Logging/ConsoleLogger.h"
#include "Serialization/BinarySerializationTools.h"
#include "chain/Currency.h"
#include "crypto/crypto.h"
#include "transfers-support/ScriptedNode.h"
#include "transfers/BlockchainSynchronizer.h"
#include "transfers/TransfersSynchronizer.h"
#include "unit-support/TransactionApiHelpers.h"

using namespace Quorvel;

namespace {

const uint64_t AMOUNT = 5000;

// The spending pair is new on every call. With sharedView given, accounts have the viewing pair in
// common and differ in their spending keys, which is what decides whose an output is.
AccountKeys generateAccount(const KeyPair* sharedView = nullptr) {
  AccountKeys keys;
  Crypto::crypto_ops::generate_keys(keys.address.spendingPublicKey, keys.spendingSecretKey);
  if (sharedView != nullptr) {
    keys.address.viewingPublicKey = sharedView->publicKey;
    keys.viewingSecretKey = sharedView->secretKey;
  } else {
    Crypto::crypto_ops::generate_keys(keys.address.viewingPublicKey, keys.viewingSecretKey);
  }
  return keys;
}

// Builds a payment from a throwaway account, with 100 left as the fee, and turns it into the plain
// record that the scripted node takes by way of its serialized bytes.
Transaction payment(const AccountPublicAddress& to) {
  TestTransactionBuilder builder;
  builder.addTestInput(AMOUNT + 100, generateAccount());
  builder.addOutput(AMOUNT, to);
  auto tx = builder.build();
  Transaction record;
  EXPECT_TRUE(fromBinaryArray(record, tx->getTransactionData()));
  return record;
}

class CompletionWaiter : public IBlockchainSynchronizerObserver {
public:
  // The result is ignored: cycle() learns that a cycle ended, not that it succeeded, so the tests
  // check balances themselves.
  void synchronizationCompleted(std::error_code) override {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
};

// Runs one more cycle of a started synchronizer and waits (bounded) for its end. The
// observer is registered before the trigger, so the completion it hears is of a cycle
// that began after everything the caller did before.
bool cycle(BlockchainSynchronizer& sync) {
  CompletionWaiter waiter;
  sync.addObserver(&waiter);
  sync.lastKnownBlockHeightUpdated(0);
  bool done;
  {
    // The lock is confined to this block. Were it still held at removeObserver, a delivery waiting
    // for the mutex and a removal waiting for that delivery would block each other.
    std::unique_lock<std::mutex> lock(waiter.mutex);
    done = waiter.changed.wait_for(lock, std::chrono::seconds(30), [&] { return waiter.done; });
  }
  // The waiter lives on this stack frame, so it must be removed before returning, after a timeout
  // as well.
  sync.removeObserver(&waiter);
  return done;
}

// `transfers` refers to the synchronizer and the node, and the synchronizer to the node, so the
// declaration order makes them go in reverse, users before what they use.
class TransfersSynchronizerTest : public testing::Test {
public:
  TransfersSynchronizerTest()
      : logger(Logging::Level(0)),
        currency(CurrencyBuilder(logger).currency()),
        node(currency),
        sync(node, currency.genesisBlockHash()),
        transfers(currency, sync, node) {}

  // Counts locked and unconfirmed outputs too. A missing subscription also gives 0, so a test that
  // cares about the difference must ask getSubscription.
  uint64_t balanceOf(const AccountKeys& account) {
    auto* subscription = transfers.getSubscription(account.address);
    return subscription == nullptr ? 0
                                   : subscription->getContainer().balance(ITransfersContainer::IncludeAll);
  }

  Logging::ConsoleLogger logger;
  Currency currency;
  ScriptedNode node;
  BlockchainSynchronizer sync;
  TransfersSyncronizer transfers;
};

// Three accounts share one view key and a fourth has its own. Outputs must be credited by spending
// key, not to the whole group that can see them.
TEST_F(TransfersSynchronizerTest, subscriptionsSharingAViewKeyEachFindTheirOwnOutputs) {
  KeyPair view;
  Crypto::crypto_ops::generate_keys(view.publicKey, view.secretKey);
  std::vector<AccountKeys> accounts;
  for (int i = 0; i < 3; ++i) {
    accounts.push_back(generateAccount(&view));
    transfers.addSubscription({accounts.back(), {0, 0}, 1});
  }
  AccountKeys other = generateAccount();
  transfers.addSubscription({other, {0, 0}, 1});

  // The second account of the group is left unpaid on purpose: a credit to it would mean that an
  // output was matched by view key alone. The third is paid twice within one block.
  node.addBlock({payment(accounts[0].address), payment(accounts[2].address), payment(accounts[2].address)});
  node.addBlock({payment(other.address)});
  sync.start();
  ASSERT_TRUE(cycle(sync));

  EXPECT_EQ(AMOUNT, balanceOf(accounts[0]));
  EXPECT_EQ(0, balanceOf(accounts[1]));
  EXPECT_EQ(2 * AMOUNT, balanceOf(accounts[2]));
  EXPECT_EQ(AMOUNT, balanceOf(other));
  std::vector<AccountPublicAddress> addresses;
  transfers.getSubscriptions(addresses);
  // Three accounts with the shared key and one without: subscriptions are listed singly, not per
  // view key.
  EXPECT_EQ(4, addresses.size());
  sync.stop();
}

// The late account's payment sits in a block that was already taken for the same view key. Adding
// the subscription must cause those blocks to be read again for it.
TEST_F(TransfersSynchronizerTest, aSubscriptionAddedAfterItsViewKeyWasSynchronizedSeesEarlierBlocks) {
  KeyPair view;
  Crypto::crypto_ops::generate_keys(view.publicKey, view.secretKey);
  AccountKeys first = generateAccount(&view);
  AccountKeys late = generateAccount(&view);
  transfers.addSubscription({first, {0, 0}, 1});
  node.addBlock({payment(first.address), payment(late.address)});
  node.addBlock();
  sync.start();
  ASSERT_TRUE(cycle(sync));
  // Confirms that the block with both payments has been processed before the late account
  // subscribes; without this the test would prove nothing.
  ASSERT_EQ(AMOUNT, balanceOf(first));

  transfers.addSubscription({late, {0, 0}, 1});
  ASSERT_TRUE(cycle(sync));
  EXPECT_EQ(AMOUNT, balanceOf(late));
  EXPECT_EQ(AMOUNT, balanceOf(first));
  // The earlier blocks may reach the first account again, and its container must not record the
  // same payment twice.
  EXPECT_EQ(1, transfers.getSubscription(first.address)->getContainer().transactionsCount());
  sync.stop();
}

// Removes its own subscription from inside the notification about it.
class SelfRemovingObserver : public ITransfersObserver {
public:
  SelfRemovingObserver(TransfersSyncronizer& transfers, const AccountPublicAddress& address)
      : transfers(transfers), address(address) {}
  void onTransactionUpdated(ITransfersSubscription*, const Crypto::Hash&) override {
    // Runs inside the synchronizer's own delivery, so the subscription being notified is still in
    // use further up the call stack while it is being removed.
    removed = transfers.removeSubscription(address);
  }

  TransfersSyncronizer& transfers;
  AccountPublicAddress address;
  bool removed = false;
};

// The removal happens while batches are still being processed. The subscription can't be destroyed
// on the spot, and its neighbour must go on receiving blocks.
TEST_F(TransfersSynchronizerTest, aSubscriptionRemovedFromInsideItsOwnNotificationIsSafe) {
  AccountKeys account = generateAccount();
  AccountKeys neighbour = generateAccount();
  auto& subscription = transfers.addSubscription({account, {0, 0}, 1});
  transfers.addSubscription({neighbour, {0, 0}, 1});
  SelfRemovingObserver observer(transfers, account.address);
  // After the notification removes the subscription this reference must not be used again, which
  // is why the checks below look it up by address.
  subscription.addObserver(&observer);

  node.addBlock({payment(account.address)});
  // Pays both accounts after the payment that triggers the removal, so the neighbour's balance
  // shows that later transactions still reach it.
  node.addBlock({payment(account.address), payment(neighbour.address)});
  sync.start();
  ASSERT_TRUE(cycle(sync));
  EXPECT_TRUE(observer.removed);
  // The lookup stops finding the subscription as soon as it is removed, even if the object itself
  // goes later.
  EXPECT_EQ(nullptr, transfers.getSubscription(account.address));
  EXPECT_EQ(AMOUNT, balanceOf(neighbour));

  node.addBlock({payment(neighbour.address)});
  ASSERT_TRUE(cycle(sync));  // the retired subscription goes at this batch
  EXPECT_EQ(2 * AMOUNT, balanceOf(neighbour));
  sync.stop();
}

// Follows two pool transactions to their two possible ends: one is mined and confirmed in place,
// the other leaves the pool and is forgotten.
TEST_F(TransfersSynchronizerTest, poolTransactionsAreUnconfirmedUntilMinedAndGoWhenTheyLeaveThePool) {
  AccountKeys account = generateAccount();
  auto& container = transfers.addSubscription({account, {0, 0}, 1}).getContainer();
  node.addBlock();
  Transaction mined = payment(account.address);
  Transaction dropped = payment(account.address);
  node.addToPool(mined);
  node.addToPool(dropped);
  sync.start();
  ASSERT_TRUE(cycle(sync));

  std::vector<Crypto::Hash> unconfirmed;
  container.listUnconfirmedHashes(unconfirmed);
  EXPECT_EQ(2, unconfirmed.size());
  EXPECT_EQ(2 * AMOUNT, container.balance(ITransfersContainer::IncludeAll));
  // Unconfirmed outputs count in the full balance but are not unlocked.
  EXPECT_EQ(0, container.balance(ITransfersContainer::IncludeAllUnlocked));

  node.addBlock({mined});  // mined leaves the pool into a block
  // No block contains this one, so its disappearance from the pool is the sole sign that it should
  // be deleted.
  node.removeFromPool(getObjectHash(dropped));
  // Puts a block on top of the mined transaction, giving its output one block of age before the
  // unlocked balance is checked.
  node.addBlock();
  ASSERT_TRUE(cycle(sync));

  // Emptied first, so the check doesn't depend on whether the call replaces the list or appends to
  // it.
  unconfirmed.clear();
  container.listUnconfirmedHashes(unconfirmed);
  EXPECT_TRUE(unconfirmed.empty());
  // One record is left: confirming the mined transaction reused its pool entry instead of adding a
  // second.
  EXPECT_EQ(1, container.transactionsCount());
  EXPECT_EQ(AMOUNT, container.balance(ITransfersContainer::IncludeAllUnlocked));
  sync.stop();
}

// Loads a truncated state into a second synchronizer, checks that it stayed empty, then loads the
// complete state into the same object.
TEST_F(TransfersSynchronizerTest, aDamagedStateChangesNothing) {
  AccountKeys account = generateAccount();
  transfers.addSubscription({account, {0, 0}, 1});
  node.addBlock({payment(account.address)});
  sync.start();
  ASSERT_TRUE(cycle(sync));
  sync.stop();

  std::stringstream saved;
  transfers.save(saved);
  std::string bytes = saved.str();

  // This second pair is never started, so whatever its container holds must have come from load.
  BlockchainSynchronizer otherSync(node, currency.genesisBlockHash());
  TransfersSyncronizer other(currency, otherSync, node);
  other.addSubscription({account, {0, 0}, 1});
  // With just the last three bytes missing, most of the state reads well before the error. A load
  // that applied parts as it read them would leave a transaction behind.
  std::istringstream damaged(bytes.substr(0, bytes.size() - 3));
  EXPECT_ANY_THROW(other.load(damaged));
  EXPECT_EQ(0, other.getSubscription(account.address)->getContainer().transactionsCount());

  std::istringstream whole(bytes);
  // Shows too that the failed attempt did not leave the object unable to load.
  other.load(whole);
  EXPECT_EQ(AMOUNT,
            other.getSubscription(account.address)->getContainer().balance(ITransfersContainer::IncludeAll));
}

// A known-block list that does not start with the genesis block is refused as a malformed
// state before anything is replaced: the containers keep what they held.
TEST_F(TransfersSynchronizerTest, aKnownBlockListNotStartingWithTheGenesisBlockChangesNothing) {
  AccountKeys account = generateAccount();
  transfers.addSubscription({account, {0, 0}, 1});
  node.addBlock({payment(account.address)});
  sync.start();
  ASSERT_TRUE(cycle(sync));
  sync.stop();
  std::stringstream saved;
  transfers.save(saved);
  const std::string bytes = saved.str();

  BlockchainSynchronizer otherSync(node, currency.genesisBlockHash());
  TransfersSyncronizer other(currency, otherSync, node);
  other.addSubscription({account, {0, 0}, 1});
  std::istringstream first(bytes);
  // A good load comes first, so the container has one transaction to lose when the altered states
  // are tried.
  other.load(first);
  ASSERT_EQ(1, other.getSubscription(account.address)->getContainer().transactionsCount());

  // version (1) | view key count (1) | view key (32) | known block count (1) | first known id
  const size_t firstKnownBlock = 1 + 1 + 32 + 1;
  // Checks the computed offset, 1 + 1 + 32 + 1 = 35, against the real genesis id. If the format
  // changes, the test stops here instead of altering some unrelated byte.
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(&currency.genesisBlockHash()), 32),
            bytes.substr(firstKnownBlock, 32));
  std::string foreign = bytes;
  // Flipping one bit keeps the lengths intact, so the state still parses and the refusal has to
  // come from comparing the first id.
  foreign[firstKnownBlock] = static_cast<char>(foreign[firstKnownBlock] ^ 1);
  // Another account's state: had it been applied, the container would hold nothing.
  BlockchainSynchronizer emptySync(node, currency.genesisBlockHash());
  TransfersSyncronizer empty(currency, emptySync, node);
  empty.addSubscription({account, {0, 0}, 1});
  std::stringstream emptyState;
  empty.save(emptyState);
  std::string emptied = emptyState.str();
  // Makes sure that the whole first id lies inside the saved state, so the byte changed next
  // belongs to it.
  ASSERT_GT(emptied.size(), firstKnownBlock + 32);
  emptied[firstKnownBlock] = static_cast<char>(emptied[firstKnownBlock] ^ 1);

  // The first state holds the same transaction as the container, so applying it would not change
  // the count. The second has none: replacing the container before the check would drop the count
  // to 0.
  for (const std::string* state : {&foreign, &emptied}) {
    std::istringstream source(*state);
    EXPECT_THROW(other.load(source), std::runtime_error);
    EXPECT_EQ(1, other.getSubscription(account.address)->getContainer().transactionsCount());
  }
}

}  // namespace
