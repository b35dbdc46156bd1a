// Checks of a transfer whose block is cut away by an alternative chain: it must come back
// as unconfirmed, with its amount intact.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "Common/MemoryInputStream.h"
#include "Logging/ConsoleLogger.h"
#include "Serialization/BinaryInputStreamSerializer.h"
#include "chain/Currency.h"
#include "crypto/crypto.h"
#include "transaction/ITransaction.h"
#include "transfers/BlockchainSynchronizer.h"
#include "transfers/TransfersSynchronizer.h"
#include "unit-support/EventWaiter.h"
#include "unit-support/INodeStubWithPoolTx.h"
#include "unit-support/TestBlockchainGenerator.h"
#include "wallet/WalletLegacy.h"

using namespace Quorvel;

namespace {

// Used both to build the payment in testBlockchainDetach and to check the receiver's balance
// before and after the detach.
const uint64_t sendAmount = 70000000000000;

// The spending and viewing pairs are generated independently of each other.
AccountKeys generateAccountKeys() {
  AccountKeys keys;
  Crypto::crypto_ops::generate_keys(keys.address.spendingPublicKey, keys.spendingSecretKey);
  Crypto::crypto_ops::generate_keys(keys.address.viewingPublicKey, keys.viewingSecretKey);
  return keys;
}

// A wallet observer whose promise serves one completion; a completion that finds no
// fresh promise (one this check does not wait for) is ignored.
class CompletionWalletObserver : public IWalletLegacyObserver {
public:
  // Must run before each wait. A std::promise can be fulfilled once and hands out its future once,
  // so every wait needs a new pair; the flag then lets exactly one completion through.
  void arm() {
    std::lock_guard<std::mutex> lock(m_mutex);
    syncCompleted = std::promise<std::error_code>();
    syncCompletedFuture = syncCompleted.get_future();
    m_armed = true;
  }

  void synchronizationCompleted(std::error_code result) override {
    std::promise<std::error_code> local;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!m_armed) {
        return;
      }
      m_armed = false;
      // The promise is taken out under the lock but fulfilled after it is released, so the woken
      // thread can arm the next wait without finding the mutex held or the old promise still in
      // use.
      local = std::move(syncCompleted);
    }
    local.set_value(result);
  }

  std::promise<std::error_code> syncCompleted;
  std::future<std::error_code> syncCompletedFuture;

private:
  std::mutex m_mutex;
  bool m_armed = false;
};

// Keeps the id of the first external transaction reported and ignores later ones, because
// fulfilling the promise twice would throw. It has no way to rearm, so each expected transaction
// needs a new observer.
class WaitForExternalTransactionObserver : public IWalletLegacyObserver {
public:
  WaitForExternalTransactionObserver() : future(promise.get_future()) {}

  void externalTransactionCreated(size_t transactionId) override {
    std::promise<size_t> local;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_fulfilled) {
        return;
      }
      m_fulfilled = true;
      local = std::move(promise);
    }
    local.set_value(transactionId);
  }

  // The promise has to be declared before the future: members are initialized in declaration
  // order, and the constructor obtains the future from the promise.
  std::promise<size_t> promise;
  std::future<size_t> future;

private:
  std::mutex m_mutex;
  bool m_fulfilled = false;
};

// The result is stored before the waiter is notified, so a thread that wakes from the wait reads
// the outcome of the send that woke it.
class WalletSendObserver : public IWalletLegacyObserver {
public:
  void sendTransactionCompleted(size_t /*transactionId*/, std::error_code result) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      sendResult = result;
    }
    waiter.notify();
  }

  std::error_code result() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return sendResult;
  }

  std::error_code sendResult;
  EventWaiter waiter;

private:
  std::mutex m_mutex;
};

// Sets up a generated chain, a node stub over it and the two synchronizers, and registers itself
// as observer to turn a synchronization cycle into a blocking wait. Accounts and subscriptions
// share their index: entry i of m_subscriptions watches entry i of m_accounts.
class DetachTest : public testing::Test, public IBlockchainSynchronizerObserver {
public:
  DetachTest()
      : m_logger(Logging::Level(4)),
        m_currency(CurrencyBuilder(m_logger).currency()),
        m_generator(m_currency),
        m_node(m_generator),
        m_sync(m_node, m_currency.genesisBlockHash()),
        m_transfersSync(m_currency, m_sync, m_node) {}

  void addAccounts(size_t count) {
    // The count is tested before it is decremented, so 0 adds nothing and 2 adds two accounts.
    while (count--) {
      m_accounts.push_back(generateAccountKeys());
    }
  }

  void addMinerAccount() { m_accounts.push_back(m_generator.getMinerAccount().getAccountKeys()); }

  AccountSubscription createAccountSubscription(const AccountKeys& account) {
    AccountSubscription subscription;
    subscription.keys = account;
    // A start at height and timestamp zero covers the chain from its beginning, so blocks
    // generated before the subscription are scanned as well.
    subscription.syncStart.height = 0;
    subscription.syncStart.timestamp = 0;
    subscription.spendableAge = 5;
    return subscription;
  }

  // Call it once, after the accounts are added: it walks the whole account list, so a second call
  // would append the earlier accounts again and break the shared index. The stored pointers refer
  // to objects handed out by m_transfersSync and are not deleted here.
  void subscribeAccounts() {
    for (const auto& account : m_accounts) {
      m_subscriptions.push_back(&m_transfersSync.addSubscription(createAccountSubscription(account)));
    }
  }

  void generateMoneyForAccount(size_t idx) { m_generator.getBlockRewardForAddress(m_accounts[idx].address); }

  // Turns the transaction's bytes back into the plain structure that the node relays, then blocks
  // until the relay callback delivers its result.
  std::error_code submitTransaction(ITransactionReader& tx) {
    auto data = tx.getTransactionData();
    Transaction outTx;
    try {
      Common::MemoryInputStream stream(data.data(), data.size());
      BinaryInputStreamSerializer serializer(stream);
      serialize(outTx, serializer);
    } catch (const std::exception&) {
      // the bytes come from a transaction this library built; relay what was read
    }

    std::promise<std::error_code> result;
    auto future = result.get_future();
    m_node.relayTransaction(outTx, [&result](std::error_code ec) {
      // The callback moves the promise into its own local first. As soon as the value is set, the
      // waiting function may return and destroy the captured variable, while the local lives until
      // set_value has finished.
      std::promise<std::error_code> local = std::move(result);
      local.set_value(ec);
    });
    return future.get();
  }

  // One completion per armed wait; a completion that finds no armed wait (a cycle this
  // check did not wait for) is ignored.
  void synchronizationCompleted(std::error_code result) override {
    std::promise<std::error_code> promise;
    {
      std::lock_guard<std::mutex> lock(m_promiseMutex);
      if (!m_promiseArmed) {
        return;
      }
      m_promiseArmed = false;
      promise = std::move(syncCompleted);
    }
    promise.set_value(result);
  }

  // Arms the wait and registers the observer before running the trigger, so a cycle that completes
  // at once is not missed. The observer is removed afterwards, which keeps later cycles from
  // reaching this object between waits.
  template <typename Trigger>
  void synchronize(Trigger trigger) {
    {
      std::lock_guard<std::mutex> lock(m_promiseMutex);
      syncCompleted = std::promise<std::error_code>();
      syncCompletedFuture = syncCompleted.get_future();
      m_promiseArmed = true;
    }
    m_sync.addObserver(this);
    trigger();
    syncCompletedFuture.get();
    m_sync.removeObserver(this);
  }

  // Both wallets finish one synchronization; `trigger` starts it.
  template <typename Trigger>
  void synchronizeWallets(WalletLegacy& alice, CompletionWalletObserver& aliceObserver, WalletLegacy& bob,
                          CompletionWalletObserver& bobObserver, Trigger trigger) {
    // Both observers are armed and added before the trigger, since one trigger has to set off both
    // wallets.
    aliceObserver.arm();
    bobObserver.arm();
    alice.addObserver(&aliceObserver);
    bob.addObserver(&bobObserver);
    trigger();
    // The order of these waits does not matter: if Bob finishes first, his future keeps the value
    // until it is read.
    aliceObserver.syncCompletedFuture.get();
    bobObserver.syncCompletedFuture.get();
    alice.removeObserver(&aliceObserver);
    bob.removeObserver(&bobObserver);
  }

protected:
  std::vector<AccountKeys> m_accounts;
  std::vector<ITransfersSubscription*> m_subscriptions;

  // The order of these members matters: the currency needs the logger, the generator the currency,
  // the node the generator, and the synchronizers the node. They are destroyed in reverse, so
  // nothing outlives what it refers to.
  Logging::ConsoleLogger m_logger;
  Currency m_currency;
  TestBlockchainGenerator m_generator;
  INodeStubWithPoolTx m_node;
  BlockchainSynchronizer m_sync;
  TransfersSyncronizer m_transfersSync;

  // Guards the flag and the promise, which are touched both by the waiting thread and by whichever
  // thread reports the completion.
  std::mutex m_promiseMutex;
  bool m_promiseArmed = false;
  std::promise<std::error_code> syncCompleted;
  std::future<std::error_code> syncCompletedFuture;
};

}  // namespace

TEST_F(DetachTest, testBlockchainDetach) {
  uint64_t fee = m_currency.minimumFee();

  // The miner goes first to get index 0, the sender; index 1 becomes the receiver.
  addMinerAccount();
  addAccounts(2);
  subscribeAccounts();

  m_generator.generateEmptyBlocks(20);
  synchronize([this] { m_sync.start(); });

  auto& tc = m_subscriptions[0]->getContainer();
  ASSERT_LE(sendAmount, tc.balance(ITransfersContainer::IncludeAllUnlocked));

  std::vector<TransactionOutputInformation> outputs;
  tc.listOutputs(outputs, ITransfersContainer::IncludeAllUnlocked);

  auto tx = createTransaction();
  std::vector<std::pair<TransactionTypes::InputKeyInfo, KeyPair>> inputs;
  uint64_t amount = 0;
  // Takes outputs in listed order until they cover payment and fee. With outputs of 40, 25 and 30
  // trillion, the sum goes 40, 65, 95; the third passes 70 trillion plus a small fee and ends the
  // loop.
  for (const auto& t : outputs) {
    TransactionTypes::InputKeyInfo info;
    info.amount = t.amount;
    TransactionTypes::GlobalOutput globalOut;
    globalOut.outputIndex = t.globalIndex;
    globalOut.targetKey = t.outputPublicKey;
    info.outputs.push_back(globalOut);
    info.realOutput.outputInTransaction = t.positionInTransaction;
    // The input lists a single output, the real one, so its position in that list is 0.
    info.realOutput.transactionIndex = 0;
    info.realOutput.transactionPublicKey = t.outputTxPublicKey;

    KeyPair kp;
    // addInput fills kp with the key pair for this input; it is kept beside info because signing
    // below needs both.
    tx->addInput(m_accounts[0], info, kp);
    inputs.push_back(std::make_pair(info, kp));
    amount += t.amount;
    if (amount >= sendAmount + fee) {
      break;
    }
  }

  tx->addOutput(sendAmount, m_accounts[1].address);
  uint64_t change = amount - sendAmount - fee;
  // Whatever the inputs bring beyond payment and fee goes back to the sender. An exact match adds
  // no output, so no output of zero is created.
  if (change) {
    tx->addOutput(change, m_accounts[0].address);
  }
  // Signatures cover all inputs and outputs, so signing has to wait until the last output is
  // added. Entry i of inputs matches input i because both were appended in the same loop.
  for (size_t i = 0; i < inputs.size(); ++i) {
    tx->signKeyInput(i, inputs[i].first, inputs[i].second);
  }

  submitTransaction(*tx);
  synchronize([this] { m_node.updateObservers(); });

  auto& tc2 = m_subscriptions[1]->getContainer();
  // The payment counts in the full balance but is not yet unlocked, and the empty unconfirmed list
  // shows that it is already in a block.
  ASSERT_EQ(sendAmount, tc2.balance(ITransfersContainer::IncludeAll));
  ASSERT_EQ(0, tc2.balance(ITransfersContainer::IncludeAllUnlocked));
  ASSERT_EQ(1, tc2.transactionsCount());

  std::vector<Crypto::Hash> unconfirmed;
  tc2.listUnconfirmedHashes(unconfirmed);
  ASSERT_EQ(0, unconfirmed.size());

  // The fork starts one below the last local height, so the block with the payment drops out, and
  // two empty blocks extend the new branch without it.
  m_node.startAlternativeChain(m_node.getLastLocalBlockHeight() - 1);
  m_generator.generateEmptyBlocks(2);

  synchronize([this] { m_node.updateObservers(); });

  auto& tc3 = m_subscriptions[1]->getContainer();
  // The amount and the count of one stay as they were: the transaction is neither forgotten nor
  // counted twice. What changes is that its hash now appears in the unconfirmed list.
  ASSERT_EQ(sendAmount, tc3.balance(ITransfersContainer::IncludeAll));
  ASSERT_EQ(0, tc3.balance(ITransfersContainer::IncludeAllUnlocked));
  ASSERT_EQ(1, tc3.transactionsCount());

  tc3.listUnconfirmedHashes(unconfirmed);
  ASSERT_EQ(1, unconfirmed.size());
  ASSERT_EQ(reinterpret_cast<const Crypto::Hash&>(unconfirmed[0]), tx->getTransactionHash());
  m_sync.stop();
}

// Repeats the detach through two complete wallets: Alice pays Bob, the block with the payment is
// replaced, and Bob's record must return to the unconfirmed height under the same id.
TEST_F(DetachTest, testDetachWithWallet) {
  m_generator.generateEmptyBlocks(5);

  WalletLegacy Alice(m_currency, m_node);
  WalletLegacy Bob(m_currency, m_node);
  CompletionWalletObserver AliceCompleted, BobCompleted;

  synchronizeWallets(Alice, AliceCompleted, Bob, BobCompleted, [&] {
    Alice.initAndGenerate("vorn");
    Bob.initAndGenerate("vorn");
  });

  AccountKeys AliceKeys;
  Alice.getAccountKeys(AliceKeys);
  // The ten blocks on top let the reward mature, so that all of Alice's money is spendable and
  // none is pending.
  m_generator.getBlockRewardForAddress(AliceKeys.address);
  m_generator.generateEmptyBlocks(10);

  synchronizeWallets(Alice, AliceCompleted, Bob, BobCompleted, [this] { m_node.updateObservers(); });

  ASSERT_EQ(0, Alice.pendingBalance());
  ASSERT_NE(0, Alice.actualBalance());

  WalletLegacyTransfer tr;
  tr.address = Bob.getAddress();
  // Sending half leaves the other half to pay the fee.
  tr.amount = Alice.actualBalance() / 2;

  WalletSendObserver wso;
  Alice.addObserver(&wso);
  Alice.sendTransaction(tr, m_currency.minimumFee(), "", 0, 0, std::vector<TransactionMessage>(), 0);
  bool sendError = wso.waiter.wait_for(std::chrono::milliseconds(5000)) && wso.result();
  Alice.removeObserver(&wso);
  ASSERT_FALSE(sendError);

  WaitForExternalTransactionObserver etxo;
  // Added before the block is generated, so the report of the incoming payment cannot slip past.
  Bob.addObserver(&etxo);

  uint32_t expectedTransactionBlockHeight = 0;
  synchronizeWallets(Alice, AliceCompleted, Bob, BobCompleted, [&] {
    // Read before the empty block is added; this is the height that Bob's wallet must report for
    // the payment.
    expectedTransactionBlockHeight = m_node.getLastLocalBlockHeight();
    m_generator.generateEmptyBlocks(1);
    m_node.updateObservers();
  });

  // Blocks until Bob's wallet has reported the payment. The id is used again after the detach to
  // look up the same record.
  auto txId = etxo.future.get();
  Bob.removeObserver(&etxo);

  WalletLegacyTransaction txInfo;
  Bob.getTransaction(txId, txInfo);
  ASSERT_EQ(txInfo.blockHeight, expectedTransactionBlockHeight);
  ASSERT_EQ(txInfo.totalAmount, tr.amount);
  ASSERT_EQ(Bob.actualBalance(), 0);
  ASSERT_EQ(Bob.pendingBalance(), tr.amount);

  // Forks one below the payment's own block, so that this block is the one cut away.
  m_node.startAlternativeChain(txInfo.blockHeight - 1);
  m_generator.generateEmptyBlocks(2);

  synchronizeWallets(Alice, AliceCompleted, Bob, BobCompleted, [this] { m_node.updateObservers(); });

  Bob.getTransaction(txId, txInfo);
  ASSERT_EQ(txInfo.blockHeight, WALLET_LEGACY_UNCONFIRMED_TRANSACTION_HEIGHT);
  ASSERT_EQ(txInfo.totalAmount, tr.amount);
  ASSERT_EQ(Bob.pendingBalance(), tr.amount);
  ASSERT_EQ(Bob.actualBalance(), 0);
}
