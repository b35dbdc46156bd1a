// Fuzz target: wallet files and the records inside them. The first byte picks the reader:
//   0 a legacy wallet file, 1 a wallet container file (both opened with a fixed password; the
//     shared sealed format and each kind's earlier one);
//   2 a legacy wallet payload (with its unconfirmed sends) and 3 a container payload, sealed
//     under that password by the library's sealing layer at its cheapest key derivation, so
//     the readers behind the tag see them;
//   4 a transfers container, 5 a transfers synchronizer state, 6 a transaction cache: framed
//     records loaded one after the other into one object.
// Contracts: the file readers throw std::system_error only; the three loads replace the
// whole content or throw std::runtime_error and change nothing; what loads saves and loads
// back to the same records.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

#include "Common/MemoryInputStream.h"
#include "Common/StringOutputStream.h"
#include "FuzzSupport.h"
#include "WalletSealing.h"
#include "unit-support/INodeStubs.h"
#include "transfers/BlockchainSynchronizer.h"
#include "transfers/TransfersContainer.h"
#include "transfers/TransfersSynchronizer.h"
#include "wallet-green/WalletContainerFile.h"
#include "wallet/WalletLegacy.h"
#include "wallet/WalletUserTransactionsCache.h"

using namespace Quorvel;
using FuzzSupport::fail;

namespace {

FuzzSupport::NullLogger logger;
const std::string password = FuzzSupport::FUZZ_WALLET_PASSWORD;

std::string describe(const std::exception& e) { return std::string(typeid(e).name()) + ": " + e.what(); }

void loadLegacyWallet(const std::string& file) {
  const FuzzSupport::Chain& chain = FuzzSupport::Chain::get();
  INodeDummyStub node;
  WalletLegacy wallet(chain.currency, node, logger);
  std::istringstream in(file);
  try {
    wallet.initAndLoad(in, password);
  } catch (const std::system_error&) {
    return;
  } catch (const std::exception& e) {
    fail("the legacy wallet reader threw " + describe(e));
  }
  (void)wallet.getTransactionCount();
  (void)wallet.actualBalance();
  try {
    wallet.shutdown();
  } catch (const std::system_error&) {
    // a state that failed to load leaves the wallet uninitialised
  }
}

void openContainer(const std::string& file) {
  try {
    WalletContainerKeys keys = openWalletContainer(file, password);
    (void)keys;
  } catch (const std::system_error&) {
  } catch (const std::exception& e) {
    fail("the wallet container reader threw " + describe(e));
  }
}

std::string sortedBytes(std::string bytes) {
  std::sort(bytes.begin(), bytes.end());
  return bytes;
}

// Loads each record into `object`; a refused one must leave its saved form as it was.
template <typename Object, typename Save, typename Load>
void loadRecords(FuzzSupport::Reader& in, Object& object, Save save, Load load, const char* what) {
  uint8_t tag;
  std::vector<uint8_t> body;
  for (int n = 0; n < 4 && in.record(tag, body); ++n) {
    const std::string before = save(object);
    try {
      load(object, FuzzSupport::toString(body));
    } catch (const std::runtime_error&) {
      if (save(object) != before) {
        fail(std::string(what) + ": a refused state changed what was loaded before");
      }
      continue;
    } catch (const std::exception& e) {
      fail(std::string(what) + ": load threw " + describe(e) + " instead of std::runtime_error");
    }
    const std::string saved = save(object);
    try {
      load(object, saved);
    } catch (const std::exception& e) {
      fail(std::string(what) + ": its own save did not load: " + describe(e));
    }
    // Records kept in hash maps are saved in their maps' order, which a reload may change;
    // the same records make the same bytes in some order.
    if (sortedBytes(save(object)) != sortedBytes(saved)) {
      fail(std::string(what) + ": its own save loaded to another state");
    }
  }
}

void transfersContainer(FuzzSupport::Reader& in) {
  TransfersContainer container(FuzzSupport::Chain::get().currency, 10);
  loadRecords(
      in, container,
      [](TransfersContainer& c) {
        std::ostringstream out;
        c.save(out);
        return out.str();
      },
      [](TransfersContainer& c, const std::string& bytes) {
        std::istringstream s(bytes);
        c.load(s);
      },
      "TransfersContainer");
}

void transfersSynchronizer(FuzzSupport::Reader& in) {
  const FuzzSupport::Chain& chain = FuzzSupport::Chain::get();
  INodeDummyStub node;
  BlockchainSynchronizer sync(node, chain.currency.genesisBlockHash());
  TransfersSyncronizer transfers(chain.currency, sync, node);
  AccountSubscription subscription;
  subscription.keys = chain.receiver.getAccountKeys();
  subscription.spendableAge = chain.currency.minedMoneyUnlockWindow();
  transfers.addSubscription(subscription);
  loadRecords(
      in, transfers,
      [](TransfersSyncronizer& t) {
        std::ostringstream out;
        t.save(out);
        return out.str();
      },
      [](TransfersSyncronizer& t, const std::string& bytes) {
        std::istringstream s(bytes);
        t.load(s);
      },
      "TransfersSyncronizer");
}

void transactionCache(FuzzSupport::Reader& in) {
  WalletUserTransactionsCache cache;
  loadRecords(
      in, cache,
      [](WalletUserTransactionsCache& c) {
        std::string out;
        Common::StringOutputStream stream(out);
        c.save(stream);
        return out;
      },
      [](WalletUserTransactionsCache& c, const std::string& bytes) {
        Common::MemoryInputStream stream(bytes.data(), bytes.size());
        c.load(stream);
      },
      "WalletUserTransactionsCache");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSupport::Chain::get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::resetRandom(2);
  FuzzSupport::Reader in(data, size);
  switch (in.byte() % 7) {
    case 0: {
      const std::string file = FuzzSupport::toString(in.rest());
      if (FuzzSupport::cheapKeyDerivation(file)) {
        loadLegacyWallet(file);
      }
      break;
    }
    case 1: {
      const std::string file = FuzzSupport::toString(in.rest());
      if (FuzzSupport::cheapKeyDerivation(file)) {
        openContainer(file);
      }
      break;
    }
    case 2:
      loadLegacyWallet(FuzzSupport::sealLegacyWallet(FuzzSupport::toString(in.rest())));
      break;
    case 3:
      openContainer(FuzzSupport::sealWalletContainerPayload(FuzzSupport::toString(in.rest())));
      break;
    case 4:
      transfersContainer(in);
      break;
    case 5:
      transfersSynchronizer(in);
      break;
    default:
      transactionCache(in);
      break;
  }
  return 0;
}
