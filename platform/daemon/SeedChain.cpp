// Writes a seed chain for test networks into a folder: the currency's first block and then
// blocks mined for a fixed miner key, at fixed timestamps in the past, stored as the node
// program stores its chain (testnet_blocks.dat and testnet_blockindexes.dat). Heights,
// timestamps and the miner are fixed; block ids differ between runs (each base transaction
// gets a fresh transaction key), so a spending transaction must come from the same run.
//
// Usage: seed-chain <folder> [block count, default 300] [--print-address] [--spend <height>]
// With --spend it also prints, as hex, a transaction that spends the first output of that
// block's base transaction back to the miner (for tests that need a valid transaction).
#include <sys/stat.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "Common/StringTools.h"
#include "Logging/StreamLogger.h"
#include "Serialization/BinarySerializationTools.h"
#include "chain/Account.h"
#include "chain/Currency.h"
#include "chain/TransactionExtra.h"
#include "chain/TransactionUtils.h"
#include "core-storage/FileBlockchainStorage.h"
#include "core/Core.h"
#include "crypto/crypto.h"

using namespace Quorvel;

namespace {

const char MINER_SEED[] = "Vokra seed chain miner";
const uint64_t FIRST_TIMESTAMP = 1700000000;

Crypto::SecretKey derivedSecret(const std::string& label) {
  Crypto::EllipticCurveScalar scalar;
  std::string text = std::string(MINER_SEED) + " " + label;
  Crypto::hash_to_scalar(text.data(), text.size(), scalar);
  Crypto::SecretKey key;
  static_assert(sizeof(key) == sizeof(scalar), "scalar and secret key differ in size");
  std::memcpy(&key, &scalar, sizeof(key));
  return key;
}

AccountBase fixedMiner() {
  AccountKeys keys;
  keys.spendingSecretKey = derivedSecret("spend");
  keys.viewingSecretKey = derivedSecret("view");
  Crypto::secret_key_to_public_key(keys.spendingSecretKey, keys.address.spendingPublicKey);
  Crypto::secret_key_to_public_key(keys.viewingSecretKey, keys.address.viewingPublicKey);
  AccountBase account;
  account.setAccountKeys(keys);
  return account;
}

// A transaction spending output 0 of the base transaction of block `height` (ring of one).
bool spendingTransaction(const Currency& currency, core& chain, const AccountBase& owner, uint32_t height,
                         Logging::ILogger& log, std::string& hex) {
  Block block;
  if (!chain.getBlockByHash(chain.getBlockIdByHeight(height), block) ||
      block.baseTransaction.outputs.empty()) {
    return false;
  }
  const Transaction& base = block.baseTransaction;
  std::vector<uint32_t> indexes;
  if (!chain.get_tx_outputs_gindexs(getObjectHash(base), indexes) || indexes.empty()) {
    return false;
  }
  TransactionSourceEntry source;
  source.amount = base.outputs[0].amount;
  source.ringMembers.emplace_back(indexes[0], boost::get<KeyOutput>(base.outputs[0].target).key);
  source.realMemberIndex = 0;
  source.sourceTransactionKey = getTransactionPublicKeyFromExtra(base.extra);
  source.sourceOutputIndex = 0;
  TransactionDestinationEntry destination;
  destination.amount = source.amount - currency.minimumFee();
  destination.recipient = owner.getAccountKeys().address;
  Transaction tx;
  if (!constructTransaction(owner.getAccountKeys(), {source}, {destination}, {}, 0, {}, tx, 0, log)) {
    return false;
  }
  hex = Common::toHex(toBinaryArray(tx));
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::cerr << "usage: seed-chain <folder> [block count] [--print-address]" << std::endl;
    return 2;
  }
  std::string folder = argv[1];
  size_t count = 300;
  bool printAddress = false;
  long spendHeight = -1;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--print-address") == 0) {
      printAddress = true;
    } else if (std::strcmp(argv[i], "--spend") == 0 && i + 1 < argc) {
      spendHeight = std::stol(argv[++i]);
    } else {
      count = static_cast<size_t>(std::stoul(argv[i]));
    }
  }
  Logging::StreamLogger log(std::cerr, Logging::WARNING);
  Currency currency = CurrencyBuilder(log).testnet(true).currency();
  AccountBase minerAccount = fixedMiner();
  if (printAddress) {
    std::cout << currency.accountAddressAsString(minerAccount) << std::endl;
    return 0;
  }
  ::mkdir(folder.c_str(), 0755);
  ::unlink((folder + "/testnet_blocks.dat").c_str());
  ::unlink((folder + "/testnet_blockindexes.dat").c_str());
  try {
    auto storage = std::make_unique<FileBlockchainStorage>();
    storage->open(folder, "testnet_");
    CoreSettings settings;
    settings.fixedDifficulty = false;
    core chain(currency, log, std::move(storage), settings);
    if (!chain.init()) {
      std::cerr << "seed-chain: the core did not start" << std::endl;
      return 1;
    }
    while (chain.get_current_blockchain_height() < count) {
      Block b;
      uint64_t difficulty = 0;
      uint32_t height = 0;
      if (!chain.get_block_template(b, minerAccount.getAccountKeys().address, difficulty, height, {})) {
        std::cerr << "seed-chain: no template at height " << height << std::endl;
        return 1;
      }
      b.timestamp = FIRST_TIMESTAMP + height * currency.blockTimeTarget();
      block_verification_context bvc{};
      chain.handle_incoming_block(b, bvc, false, false);
      if (!bvc.addedToMainChain) {
        std::cerr << "seed-chain: block " << height << " refused" << std::endl;
        return 1;
      }
    }
    std::cerr << "seed-chain: " << chain.get_current_blockchain_height() << " blocks in " << folder
              << std::endl;
    if (spendHeight >= 0) {
      std::string hex;
      if (!spendingTransaction(currency, chain, minerAccount, static_cast<uint32_t>(spendHeight), log, hex)) {
        std::cerr << "seed-chain: cannot spend block " << spendHeight << std::endl;
        return 1;
      }
      std::cout << hex << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "seed-chain: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
