/*
 * Answers the functional base from values a check sets beforehand and keeps what the base asked
 * for the check to read afterwards. The node handle replies at once in the caller's thread. The
 * node client and the wallet call back or notify observers from threads they start, and their
 * destructors join those threads, so destroying a fake waits for what it still has under way. Pool
 * answers are scripted in a queue guarded by a mutex. Both observer hosts keep a running total of
 * registrations, which shows whether a wait left its observer behind.
 */
#pragma once

// Stand-ins for a node handle, a node client and a wallet, so that the base's mining, pool and
// peer waits can be checked without a node. Each counts the calls the base makes.

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "Tools/ObserverManager.h"
#include "functional-harness/TestNode.h"
#include "unit-support/INodeStubs.h"
#include "wallet/IWalletLegacy.h"

namespace FunctionalBaseTests {

// Every override adds to `calls`, so a total of zero proves that the node was not asked anything.
// The results come from the public fields and can be changed between two calls.
class FakeTestNode : public Tests::TestNode {
public:
  bool startMining(size_t, const std::string& address) override {
    ++calls;
    ++startMiningCalls;
    minerAddress = address;
    return startMiningResult;
  }
  bool stopMining() override {
    ++calls;
    ++stopMiningCalls;
    return stopMiningResult;
  }
  bool stopDaemon() override {
    ++calls;
    ++stopDaemonCalls;
    return true;
  }
  bool getBlockTemplate(const std::string& address, Quorvel::Block& block, uint64_t& difficulty) override {
    ++calls;
    // Recorded before the result is known, so a check can compare the address even when the
    // template is refused. Block and difficulty are filled in that case too.
    templateAddresses.push_back(address);
    block = blockTemplate;
    difficulty = templateDifficulty;
    return templateResult;
  }
  bool submitBlock(const std::string& blockHex) override {
    ++calls;
    // A refused block is kept as well: the size of this list is the number of attempts, not of
    // accepted blocks.
    submitted.push_back(blockHex);
    return submitResult;
  }
  bool getTailBlockId(Crypto::Hash& tail) override {
    ++calls;
    ++tailCalls;
    tail = tailBlockId;
    return tailResult;
  }
  bool makeINode(std::unique_ptr<Quorvel::INode>&) override {
    ++calls;
    // No client is ever made here; checks that need one pass a FakeNodeClient themselves.
    return false;
  }
  uint64_t getLocalHeight() override {
    ++calls;
    return localHeight;
  }

  // Only this counter is atomic. The fields below are plain and must not be read while another
  // thread calls the node.
  std::atomic<int> calls{0};
  int startMiningCalls = 0;
  int stopMiningCalls = 0;
  int stopDaemonCalls = 0;
  int tailCalls = 0;
  bool startMiningResult = true;
  bool stopMiningResult = true;
  bool templateResult = true;
  bool submitResult = true;
  bool tailResult = true;
  uint64_t templateDifficulty = 1;
  uint64_t localHeight = 0;
  Quorvel::Block blockTemplate;
  Crypto::Hash tailBlockId = {};
  std::string minerAddress;
  std::vector<std::string> templateAddresses;
  std::vector<std::string> submitted;
};

// Pool answers come from a thread of the fake's own, as a node client's do.
class FakeNodeClient : public INodeDummyStub {
public:
  // One scripted reply. The defaults mean an up-to-date chain, an empty pool and no error, which
  // is also what a client without a script answers.
  struct PoolAnswer {
    bool chainIsCurrent = true;
    size_t transactions = 0;
    std::error_code result;
    bool never = false;  // the callback is held and only called by the destructor
  };

  // The threads are joined first because they use this object's members. The held callbacks then
  // run in the destroying thread and write through the references given with their requests, so
  // that memory must still exist when the client goes.
  ~FakeNodeClient() override {
    for (auto& thread : threads) {
      thread.join();
    }
    for (auto& late : held) {
      late();
    }
  }

  bool addObserver(Quorvel::INodeObserver* observer) override {
    // The total follows what the manager reports, so an add or a removal it turns down does not
    // shift the count.
    bool added = observers.add(observer);
    observerTotal += added ? 1 : 0;
    return added;
  }
  bool removeObserver(Quorvel::INodeObserver* observer) override {
    bool removed = observers.remove(observer);
    observerTotal -= removed ? 1 : 0;
    return removed;
  }
  int observerCount() const { return observerTotal; }
  size_t getPeerCount() const override { return peerCount; }

  // Sets the peer count and tells the observers, from a thread of its own after `delay`.
  void announcePeerCount(size_t count, std::chrono::milliseconds delay) {
    // The thread list is changed outside the mutex, here and in getPoolSymmetricDifference, so
    // both must be called from one thread.
    threads.emplace_back([this, count, delay] {
      std::this_thread::sleep_for(delay);
      // Stored before the observers are told, so one that calls getPeerCount from its notification
      // does not find the old count.
      peerCount = count;
      observers.notify(&Quorvel::INodeObserver::peerCountUpdated, count);
    });
  }

  void getPoolSymmetricDifference(std::vector<Crypto::Hash>&&, Crypto::Hash knownBlockId,
                                  bool& isBlockchainActual,
                                  std::vector<std::unique_ptr<Quorvel::ITransactionReader>>& newTxs,
                                  std::vector<Crypto::Hash>&, const Callback& callback) override {
    PoolAnswer answer;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++poolRequests;
      knownBlocks.push_back(knownBlockId);
      if (!answers.empty()) {
        answer = answers.front();
        // The last answer stays in the queue. With three answers scripted, requests 1 and 2 remove
        // theirs, and request 3 and all later ones get the third.
        if (answers.size() > 1) {
          answers.pop_front();
        }
      }
    }
    // The answer and the callback are copied because this call returns before the reply runs. The
    // two results are held by reference, so the caller must keep them alive until the callback
    // comes.
    auto reply = [answer, &isBlockchainActual, &newTxs, callback] {
      isBlockchainActual = answer.chainIsCurrent;
      // A reply for a chain that moved on adds no transactions, whatever number the script gives.
      if (answer.chainIsCurrent) {
        for (size_t i = 0; i < answer.transactions; ++i) {
          newTxs.push_back(Quorvel::createTransaction());
        }
      }
      // Called last, so that whoever it wakes finds both results already written.
      callback(answer.result);
    };
    if (answer.never) {
      held.push_back(reply);
      return;
    }
    threads.emplace_back(reply);
  }

  // Answers in order; the last one repeats.
  void answerPool(std::deque<PoolAnswer> next) {
    std::lock_guard<std::mutex> lock(mutex);
    answers = std::move(next);
  }
  int poolRequestCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return poolRequests;
  }

  // Filled under the mutex but read by checks without it, so read it only when no request is being
  // made.
  std::vector<Crypto::Hash> knownBlocks;

private:
  Tools::ObserverManager<Quorvel::INodeObserver> observers;
  std::atomic<size_t> peerCount{0};
  std::atomic<int> observerTotal{0};
  std::mutex mutex;
  std::deque<PoolAnswer> answers;
  int poolRequests = 0;
  std::vector<std::thread> threads;
  std::vector<std::function<void()>> held;
};

// A wallet whose transactions are all coinbase or all not; tells its observers of a new one
// from a thread of its own.
class FakeWallet : public Quorvel::IWalletLegacy {
public:
  // The announcing threads use `observers`, so they must end before the members are destroyed.
  ~FakeWallet() override {
    for (auto& thread : threads) {
      thread.join();
    }
  }
  void announceTransaction(std::chrono::milliseconds delay) {
    threads.emplace_back([this, delay] {
      std::this_thread::sleep_for(delay);
      // Names transaction 0, which fits the count of 1 that getTransactionCount gives.
      observers.notify(&Quorvel::IWalletLegacyObserver::externalTransactionCreated, size_t(0));
    });
  }
  int observerCount() const { return observerTotal; }

  void addObserver(Quorvel::IWalletLegacyObserver* observer) override {
    observerTotal += observers.add(observer) ? 1 : 0;
  }
  void removeObserver(Quorvel::IWalletLegacyObserver* observer) override {
    observerTotal -= observers.remove(observer) ? 1 : 0;
  }
  void initAndGenerate(const std::string&) override {}
  void initAndLoad(std::istream&, const std::string&) override {}
  void initWithKeys(const Quorvel::AccountKeys&, const std::string&) override {}
  void shutdown() override {}
  void save(std::ostream&) override {}
  std::error_code changePassword(const std::string&, const std::string&) override { return {}; }
  std::string getAddress() override { return "fake-address"; }
  uint64_t actualBalance() override { return 0; }
  uint64_t pendingBalance() override { return 0; }
  uint64_t actualDepositBalance() override { return 0; }
  uint64_t pendingDepositBalance() override { return 0; }
  size_t getTransactionCount() override { return 1; }
  size_t getTransferCount() override { return 0; }
  size_t getDepositCount() override { return 0; }
  Quorvel::TransactionId findTransactionByTransferId(Quorvel::TransferId) override { return 0; }
  bool getTransaction(Quorvel::TransactionId, Quorvel::WalletLegacyTransaction& transaction) override {
    // Only this flag is written; the caller's other fields keep their values. The id is ignored,
    // so no lookup fails.
    transaction.isCoinbase = coinbase;
    return true;
  }
  bool getTransfer(Quorvel::TransferId, Quorvel::WalletLegacyTransfer&) override { return false; }
  bool getDeposit(Quorvel::DepositId, Quorvel::Deposit&) override { return false; }
  std::vector<Quorvel::Payments> getTransactionsByPaymentIds(
      const std::vector<Crypto::Hash>&) const override {
    return {};
  }
  void getAccountKeys(Quorvel::AccountKeys&) override {}
  Quorvel::TransactionId sendTransaction(const Quorvel::WalletLegacyTransfer&, uint64_t, const std::string&,
                                         uint64_t, uint64_t, const std::vector<Quorvel::TransactionMessage>&,
                                         uint64_t) override {
    return 0;
  }
  Quorvel::TransactionId sendTransaction(const std::vector<Quorvel::WalletLegacyTransfer>&, uint64_t,
                                         const std::string&, uint64_t, uint64_t,
                                         const std::vector<Quorvel::TransactionMessage>&, uint64_t) override {
    return 0;
  }

  // Atomic because an observer may look the transaction up from the announcing thread while the
  // check's thread sets the flag.
  std::atomic<bool> coinbase{true};

private:
  Tools::ObserverManager<Quorvel::IWalletLegacyObserver> observers;
  std::atomic<int> observerTotal{0};
  std::vector<std::thread> threads;
};

}  // namespace FunctionalBaseTests
