// Synchronizing a chain of 1,000 blocks of 10 transactions for 100 subscriptions that
// share one view key, against the same for one subscription. Each transaction pays one
// output to a watched address (in turn among the subscriptions) and one elsewhere, so
// both runs own the same number of outputs; the difference is the cost of the
// subscriptions themselves. Goal: the 100-subscription run costs at most 1.5 times the
// one-subscription run (the ratio is printed after the table).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Logging/ConsoleLogger.h"
#include "RatioPrinter.h"
#include "chain/Currency.h"
#include "chain/TransactionExtra.h"
#include "crypto/crypto.h"
#include "transfers-support/ScriptedNode.h"
#include "transfers/BlockchainSynchronizer.h"
#include "transfers/TransfersSynchronizer.h"

using namespace Quorvel;

namespace {

const size_t BLOCKS = 1000;
const size_t TRANSACTIONS_PER_BLOCK = 10;

KeyPair newKeys() {
  KeyPair keys;
  Crypto::crypto_ops::generate_keys(keys.publicKey, keys.secretKey);
  return keys;
}

TransactionOutput keyOutput(uint64_t amount, const AccountPublicAddress& to,
                            const Crypto::SecretKey& txSecret, size_t position) {
  Crypto::KeyDerivation derivation;
  Crypto::generate_key_derivation(to.viewingPublicKey, txSecret, derivation);
  KeyOutput key;
  Crypto::derive_public_key(derivation, position, to.spendingPublicKey, key.key);
  TransactionOutput output;
  output.amount = amount;
  output.target = key;
  return output;
}

// One key input with a made-up key image, a payment to `to` and one to a stranger.
Transaction payment(const AccountPublicAddress& to, const AccountPublicAddress& stranger, uint64_t amount) {
  Transaction tx;
  tx.version = 1;
  KeyPair txKeys = newKeys();
  addTransactionPublicKeyToExtra(tx.extra, txKeys.publicKey);
  KeyInput input;
  input.amount = 2 * amount + 1;
  input.ringOffsets = {0};
  input.spentKeyImage = reinterpret_cast<const Crypto::KeyImage&>(newKeys().publicKey);
  tx.inputs.push_back(input);
  tx.signatures.push_back(std::vector<Crypto::Signature>(1));
  tx.outputs.push_back(keyOutput(amount, to, txKeys.secretKey, 0));
  tx.outputs.push_back(keyOutput(amount, stranger, txKeys.secretKey, 1));
  return tx;
}

struct Chain {
  Logging::ConsoleLogger logger{Logging::Level(0)};
  Currency currency{CurrencyBuilder(logger).currency()};
  std::vector<AccountKeys> accounts;  // 100 spend keys, one view key
  AccountPublicAddress stranger;
  std::unique_ptr<ScriptedNode> node;
};

// The chain of one run: payments go in turn to the first `subscriptions` accounts.
Chain& chainFor(size_t subscriptions) {
  static std::map<size_t, std::unique_ptr<Chain>> chains;
  auto& slot = chains[subscriptions];
  if (!slot) {
    slot.reset(new Chain);
    KeyPair view = newKeys();
    for (size_t i = 0; i < subscriptions; ++i) {
      KeyPair spend = newKeys();
      AccountKeys keys;
      keys.address = {spend.publicKey, view.publicKey};
      keys.spendingSecretKey = spend.secretKey;
      keys.viewingSecretKey = view.secretKey;
      slot->accounts.push_back(keys);
    }
    slot->stranger = {newKeys().publicKey, newKeys().publicKey};
    slot->node.reset(new ScriptedNode(slot->currency));
    size_t next = 0;
    for (size_t b = 0; b < BLOCKS; ++b) {
      std::vector<Transaction> transactions;
      for (size_t t = 0; t < TRANSACTIONS_PER_BLOCK; ++t) {
        transactions.push_back(
            payment(slot->accounts[next++ % subscriptions].address, slot->stranger, 1000 + t));
      }
      slot->node->addBlock(transactions);
    }
  }
  return *slot;
}

class CompletionWaiter : public IBlockchainSynchronizerObserver {
public:
  void synchronizationCompleted(std::error_code result) override {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    error = result;
    changed.notify_all();
  }
  std::error_code wait() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return done; });
    return error;
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::error_code error;
};

void synchronizeSubscriptions(benchmark::State& state) {
  size_t subscriptions = static_cast<size_t>(state.range(0));
  Chain& chain = chainFor(subscriptions);
  uint64_t received = 0;
  for (auto _ : state) {
    BlockchainSynchronizer sync(*chain.node, chain.currency.genesisBlockHash());
    TransfersSyncronizer transfers(chain.currency, sync, *chain.node);
    for (const auto& keys : chain.accounts) {
      transfers.addSubscription(AccountSubscription{keys, {0, 0}, 5});
    }
    CompletionWaiter waiter;
    sync.addObserver(&waiter);
    sync.start();
    if (waiter.wait()) {
      state.SkipWithError("synchronization failed");
      break;
    }
    sync.removeObserver(&waiter);
    sync.stop();
    state.PauseTiming();
    received = 0;
    for (const auto& keys : chain.accounts) {
      received += transfers.getSubscription(keys.address)->getContainer().transfersCount();
    }
    state.ResumeTiming();
  }
  state.counters["owned_outputs"] = static_cast<double>(received);
}

}  // namespace

BENCHMARK(synchronizeSubscriptions)
    ->Arg(1)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

int main(int argc, char** argv) {
  return BenchRatios::runAndPrintRatios(
      argc, argv,
      {{"100 subscriptions / 1 subscription", "synchronizeSubscriptions/100", "synchronizeSubscriptions/1",
        "goal <= 1.5x"}});
}
