#include "functional-harness/TestWalletLegacy.h"

#include <cstdio>
#include <limits>
#include <map>
#include <mutex>

#include "System/ContextGroup.h"
#include "System/InterruptedException.h"
#include "dispatcher/Event.h"
#include "dispatcher/Timer.h"
#include "wallet-sealing/WalletErrorCodes.h"
#include "wallet/WalletLegacy.h"

namespace Tests {
namespace Common {

namespace {

const char WALLET_PASSWORD[] = "pass";

// What the wallet told, kept apart from the wrapper: a remote procedure still queued on the
// dispatcher when the wrapper goes keeps it alive and finds nothing else.
struct WalletNews {
  explicit WalletNews(System::Dispatcher& dispatcher) : changed(dispatcher) {}

  // Set on the dispatcher's thread after every notification; cleared by the waiter.
  System::Event changed;

  std::mutex mutex;
  // Guarded by mutex:
  bool initDone = false;
  std::error_code initResult;
  std::map<Quorvel::TransactionId, std::error_code> sendResults;
  // Blocks the wallet has (genesis included) in the last progress report; it knows the genesis
  // block from the start, and a cycle that brings no block reports nothing.
  uint32_t reportedCount = 1;
  bool cycleEnded = false;   // a synchronizer cycle has ended since the start
  uint32_t syncedCount = 0;  // reportedCount when the last cycle ended
};

// Records the notifications of interest on the wallet's threads and wakes the dispatcher.
class NewsObserver : public Quorvel::IWalletLegacyObserver {
public:
  NewsObserver(System::Dispatcher& dispatcher, std::shared_ptr<WalletNews> news)
      : dispatcher(dispatcher), news(std::move(news)) {}

  void initCompleted(std::error_code result) override {
    update([&](WalletNews& n) {
      n.initDone = true;
      n.initResult = result;
    });
  }

  // The synchronizer reports its block count after every batch of blocks it handed
  // on (the wallet's balances already follow them), and ends each cycle with a completion.
  void synchronizationProgressUpdated(uint32_t current, uint32_t /*total*/) override {
    update([&](WalletNews& n) { n.reportedCount = current; });
  }

  void synchronizationCompleted(std::error_code /*result*/) override {
    // Blocks handed on before a failed pool step stay known, so a failed cycle counts too.
    update([&](WalletNews& n) {
      n.cycleEnded = true;
      n.syncedCount = n.reportedCount;
    });
  }

  void sendTransactionCompleted(size_t transactionId, std::error_code result) override {
    update([&](WalletNews& n) { n.sendResults[transactionId] = result; });
  }

private:
  template <typename F>
  void update(F change) {
    {
      std::lock_guard<std::mutex> lock(news->mutex);
      change(*news);
    }
    std::shared_ptr<WalletNews> kept = news;
    dispatcher.remoteSpawn([kept] { kept->changed.set(); });
  }

  System::Dispatcher& dispatcher;
  std::shared_ptr<WalletNews> news;
};

std::error_code report(std::error_code code, const std::string& what) {
  std::fprintf(stderr, "TestWalletLegacy: %s (%s)\n", what.c_str(), code.message().c_str());
  return code;
}

std::string seconds(std::chrono::milliseconds bound) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f s", static_cast<double>(bound.count()) / 1000.0);
  return text;
}

}  // namespace

class TestWalletLegacy::Impl {
public:
  Impl(System::Dispatcher& dispatcher, const Quorvel::Currency& currency, Quorvel::INode& node)
      : dispatcher(dispatcher),
        currency(currency),
        node(node),
        news(std::make_shared<WalletNews>(dispatcher)),
        observer(dispatcher, news),
        wallet(new Quorvel::WalletLegacy(currency, node)) {
    wallet->addObserver(&observer);
  }

  ~Impl() {
    // No notification may reach the observer once it is gone, and the wallet's threads must
    // have stopped before the node client they call goes.
    wallet->removeObserver(&observer);
    wallet->shutdown();
    wallet.reset();
  }

  // Suspends the caller on the dispatcher until `ready` (called under the news lock) holds or
  // `bound` has passed; true when it holds.
  template <typename Predicate>
  bool waitUntil(Predicate ready, std::chrono::milliseconds bound) {
    auto holds = [&] {
      std::lock_guard<std::mutex> lock(news->mutex);
      return ready(*news);
    };
    if (holds()) {
      return true;
    }
    bool expired = false;
    System::ContextGroup timerGroup(dispatcher);
    timerGroup.spawn([&] {
      System::Timer timer(dispatcher);
      try {
        timer.sleep(bound);
      } catch (const System::InterruptedException&) {
        return;  // the wait ended first
      }
      expired = true;
      news->changed.set();
    });
    bool met = false;
    // No other context runs between the test and the wait, so a notification that comes after
    // the test sets the event after it was cleared.
    while (!(met = holds()) && !expired) {
      news->changed.clear();
      news->changed.wait();
    }
    timerGroup.interrupt();
    timerGroup.wait();
    return met;
  }

  System::Dispatcher& dispatcher;
  const Quorvel::Currency& currency;
  Quorvel::INode& node;
  std::shared_ptr<WalletNews> news;
  NewsObserver observer;
  std::unique_ptr<Quorvel::WalletLegacy> wallet;
  bool initialized = false;
  Quorvel::AccountPublicAddress accountAddress = {};
  std::chrono::milliseconds initBound{60000};
  std::chrono::milliseconds sendBound{60000};
  std::chrono::milliseconds syncBound{120000};
};

TestWalletLegacy::TestWalletLegacy(System::Dispatcher& dispatcher, const Quorvel::Currency& currency,
                                   Quorvel::INode& node)
    : impl(new Impl(dispatcher, currency, node)) {}

TestWalletLegacy::~TestWalletLegacy() = default;

void TestWalletLegacy::setBounds(std::chrono::milliseconds init, std::chrono::milliseconds send,
                                 std::chrono::milliseconds sync) {
  impl->initBound = init;
  impl->sendBound = send;
  impl->syncBound = sync;
}

std::error_code TestWalletLegacy::init() {
  try {
    impl->wallet->initAndGenerate(WALLET_PASSWORD);
  } catch (const std::system_error& e) {
    return report(e.code(), "the wallet could not be initialised");
  }
  std::error_code result;
  if (!impl->waitUntil([](WalletNews& n) { return n.initDone; }, impl->initBound)) {
    return report(std::make_error_code(std::errc::timed_out),
                  "initCompleted did not come within " + seconds(impl->initBound));
  }
  {
    std::lock_guard<std::mutex> lock(impl->news->mutex);
    result = impl->news->initResult;
  }
  if (result) {
    return report(result, "the wallet's initialisation failed");
  }
  Quorvel::AccountKeys keys;
  impl->wallet->getAccountKeys(keys);
  impl->accountAddress = keys.address;
  impl->initialized = true;
  return std::error_code();
}

std::error_code TestWalletLegacy::sendTransaction(const std::string& address, uint64_t amount,
                                                  Crypto::Hash& txHash) {
  namespace error = Quorvel::error;
  if (!impl->initialized) {
    return report(error::make_error_code(error::NOT_INITIALIZED), "send before init");
  }
  if (amount == 0 || amount > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return report(error::make_error_code(error::WRONG_AMOUNT),
                  "cannot send an amount of " + std::to_string(amount));
  }
  Quorvel::WalletLegacyTransfer transfer;
  transfer.address = address;
  transfer.amount = static_cast<int64_t>(amount);
  Quorvel::TransactionId id;
  try {
    // No decoys: the chains of the runs hold few outputs of each amount.
    id = impl->wallet->sendTransaction(transfer, impl->currency.minimumFee(), "", 0, 0);
  } catch (const std::system_error& e) {
    return report(e.code(), "the wallet refused to send " + impl->currency.formatAmount(amount) + " to " +
                                address + " (balance " +
                                impl->currency.formatAmount(impl->wallet->actualBalance()) + ")");
  }
  if (!impl->waitUntil([id](WalletNews& n) { return n.sendResults.count(id) != 0; }, impl->sendBound)) {
    return report(std::make_error_code(std::errc::timed_out),
                  "sendTransactionCompleted for transaction " + std::to_string(id) + " did not come within " +
                      seconds(impl->sendBound));
  }
  std::error_code result;
  {
    std::lock_guard<std::mutex> lock(impl->news->mutex);
    result = impl->news->sendResults[id];
  }
  if (result) {
    return report(result, "the node did not take transaction " + std::to_string(id));
  }
  Quorvel::WalletLegacyTransaction transaction;
  if (!impl->wallet->getTransaction(id, transaction)) {
    return report(error::make_error_code(error::INTERNAL_WALLET_ERROR),
                  "the wallet has no record of transaction " + std::to_string(id));
  }
  txHash = transaction.hash;
  return std::error_code();
}

std::error_code TestWalletLegacy::waitForSynchronizationToHeight(uint32_t height) {
  if (!impl->initialized) {
    return report(Quorvel::error::make_error_code(Quorvel::error::NOT_INITIALIZED),
                  "synchronization wait before init");
  }
  // `height` counts blocks with the genesis block, as the wallet's progress reports do.
  // Waiting for the end of the cycle as well means the pool step ran and the balances hold.
  auto reached = [height](WalletNews& n) { return n.cycleEnded && n.syncedCount >= height; };
  if (impl->waitUntil(reached, impl->syncBound)) {
    return std::error_code();
  }
  uint64_t has;
  {
    std::lock_guard<std::mutex> lock(impl->news->mutex);
    has = impl->news->cycleEnded ? uint64_t(impl->news->syncedCount) : 0;
  }
  return report(std::make_error_code(std::errc::timed_out),
                "the wallet did not follow its node to " + std::to_string(height) + " blocks within " +
                    seconds(impl->syncBound) + ": it has " + std::to_string(has) + ", its node " +
                    std::to_string(impl->node.getLocalBlockCount()));
}

Quorvel::IWalletLegacy* TestWalletLegacy::wallet() {
  return impl->wallet.get();
}

Quorvel::AccountPublicAddress TestWalletLegacy::address() const {
  return impl->accountAddress;
}

}  // namespace Common
}  // namespace Tests
