#pragma once

// Builders of valid blocks and transactions for the core's own tests. They keep their own
// records per block (height, coins, sizes), so blocks can be made on any branch.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "Common/Math.h"
#include "chain/Account.h"
#include "chain/Currency.h"
#include "chain/TransactionExtra.h"
#include "chain/TransactionUtils.h"
#include "core/Core.h"
#include "crypto/crypto.h"
#include "logging/ILogger.h"

namespace CoreTests {

using namespace Quorvel;

class NullLogger : public Logging::ILogger {
public:
  void operator()(const std::string&, Logging::Level, boost::posix_time::ptime, const std::string&) override {
  }
};

inline Transaction txFromBlob(const BinaryArray& blob) {
  Transaction tx;
  fromBinaryArray(tx, blob);
  return tx;
}

class TestChain {
public:
  struct Info {
    uint32_t height = 0;
    uint64_t generatedCoins = 0;
    std::vector<uint64_t> sizes;  // sizes of the blocks up to this one, oldest first
  };

  explicit TestChain(const Currency& currency) : m_currency(currency) { m_miner.generate(); }

  const AccountBase& miner() const { return m_miner; }
  const Info& info(const Block& block) const { return m_infos.at(get_block_hash(block)); }

  Block first() {
    Block b;
    b.majorVersion = BLOCK_MAJOR_VERSION_1;
    b.timestamp = 1338224400;
    m_currency.constructMinerTx(0, 0, 0, 0, 0, m_miner.getAccountKeys().address, b.baseTransaction, {}, 1);
    Info info;
    info.generatedCoins = get_outs_money_amount(b.baseTransaction);
    info.sizes.push_back(getObjectBinarySize(b.baseTransaction));
    m_infos[get_block_hash(b)] = info;
    return b;
  }

  // The next block on `parent` listing `txs`, paying exactly the reward. `targetSize`
  // (when not 0) pads the base transaction so the block has exactly that size.
  Block next(const Block& parent, const std::vector<Transaction>& txs = {}, uint8_t major = 1,
             uint8_t minor = 0, size_t targetSize = 0) {
    const Info& p = info(parent);
    Block b;
    b.majorVersion = major;
    b.minorVersion = minor;
    b.timestamp = parent.timestamp + m_currency.blockTimeTarget();
    b.parentBlockHash = get_block_hash(parent);
    const uint32_t height = p.height + 1;
    uint64_t fees = 0;
    size_t txsSize = 0;
    for (const Transaction& tx : txs) {
      b.transactionHashes.push_back(getObjectHash(tx));
      fees += m_currency.getTransactionFee(tx, height);
      txsSize += getObjectBinarySize(tx);
    }
    const size_t median = medianOf(p.sizes);
    size_t size = targetSize != 0 ? targetSize : txsSize + 100;
    for (int i = 0; i < 10; ++i) {
      m_currency.constructMinerTx(height, median, p.generatedCoins, size, fees,
                                  m_miner.getAccountKeys().address, b.baseTransaction, {}, 1);
      if (targetSize != 0) {
        padTo(b.baseTransaction, targetSize - txsSize);
      }
      const size_t actual = txsSize + getObjectBinarySize(b.baseTransaction);
      if (actual == size) {
        break;
      }
      size = actual;
    }
    record(b, p, txsSize + getObjectBinarySize(b.baseTransaction), fees);
    return b;
  }

  // Re-records a block changed by a test after next() (so children can be built on it).
  void record(const Block& b, const Block& parent, size_t size, uint64_t fees) {
    record(b, info(parent), size, fees);
  }

  // A transfer spending base outputs of the given blocks (each paid one output of the same
  // amount), each with a ring of `ringSize` members: the real one plus the first others of
  // `decoys`. `mutate` changes the transaction before it is signed again; the key images
  // it leaves in the inputs are the ones signed for.
  Transaction spend(const std::vector<Block>& sources, const std::vector<Block>& decoys, size_t ringSize,
                    uint64_t fee, const AccountBase& to, uint8_t version = 1,
                    const std::function<void(Transaction&)>& mutate = nullptr) {
    std::vector<TransactionSourceEntry> entries;
    uint64_t total = 0;
    for (const Block& source : sources) {
      TransactionSourceEntry entry;
      entry.amount = source.baseTransaction.outputs[0].amount;
      std::vector<std::pair<uint32_t, Crypto::PublicKey>> ring;
      ring.emplace_back(globalIndex(source), outputKey(source));
      for (const Block& decoy : decoys) {
        if (ring.size() == ringSize) {
          break;
        }
        if (get_block_hash(decoy) != get_block_hash(source)) {
          ring.emplace_back(globalIndex(decoy), outputKey(decoy));
        }
      }
      std::sort(ring.begin(), ring.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (size_t i = 0; i < ring.size(); ++i) {
        if (ring[i].first == globalIndex(source)) {
          entry.realMemberIndex = i;
        }
      }
      entry.ringMembers = ring;
      entry.sourceTransactionKey = getTransactionPublicKeyFromExtra(source.baseTransaction.extra);
      entry.sourceOutputIndex = 0;
      total += entry.amount;
      entries.push_back(entry);
    }
    std::vector<TransactionDestinationEntry> destinations{{total - fee, to.getAccountKeys().address}};
    Transaction tx;
    constructTransaction(m_miner.getAccountKeys(), entries, destinations, {}, 0, {}, tx, 0, m_logger);
    if (version != 1 || mutate) {
      tx.version = version;
      if (mutate) {
        mutate(tx);
      }
      resign(tx, entries);
    }
    return tx;
  }

  // Signs again after the prefix was changed (ring signatures over the new prefix hash). Only the
  // signature lists the transaction still has are signed: one a mutation removed stays missing.
  void resign(Transaction& tx, const std::vector<TransactionSourceEntry>& entries) {
    const Crypto::Hash prefixHash = getObjectHash(static_cast<const TransactionPrefix&>(tx));
    for (size_t i = 0; i < entries.size() && i < tx.signatures.size(); ++i) {
      const auto& entry = entries[i];
      KeyPair ephemeral;
      Crypto::KeyImage image;
      generate_key_image_helper(m_miner.getAccountKeys(), entry.sourceTransactionKey, entry.sourceOutputIndex,
                                ephemeral, image);
      if (i < tx.inputs.size() && boost::get<KeyInput>(&tx.inputs[i]) != nullptr) {
        image = boost::get<KeyInput>(tx.inputs[i]).spentKeyImage;
      }
      std::vector<const Crypto::PublicKey*> ring;
      for (const auto& member : entry.ringMembers) {
        ring.push_back(&member.second);
      }
      tx.signatures[i].resize(ring.size());
      Crypto::generate_ring_signature(prefixHash, image, ring.data(), ring.size(), ephemeral.secretKey,
                                      entry.realMemberIndex, tx.signatures[i].data());
    }
  }

  // Global index of a block's single base output among outputs of its amount, counting
  // the base outputs of the main chain `chain` (first block first).
  void setChain(const std::vector<Block>& chain) { m_chain = chain; }
  uint32_t globalIndex(const Block& block) const {
    uint32_t index = 0;
    const uint64_t amount = block.baseTransaction.outputs[0].amount;
    for (const Block& b : m_chain) {
      if (get_block_hash(b) == get_block_hash(block)) {
        return index;
      }
      for (const auto& out : b.baseTransaction.outputs) {
        index += out.amount == amount ? 1 : 0;
      }
    }
    return index;
  }
  static Crypto::PublicKey outputKey(const Block& block) {
    return boost::get<KeyOutput>(block.baseTransaction.outputs[0].target).key;
  }

private:
  size_t medianOf(const std::vector<uint64_t>& sizes) const {
    const size_t count = std::min<size_t>(sizes.size(), m_currency.blockRewardWindow());
    std::vector<uint64_t> window(sizes.end() - static_cast<std::ptrdiff_t>(count), sizes.end());
    return window.empty() ? 0 : static_cast<size_t>(Common::medianValue(window));
  }

  static void padTo(Transaction& tx, size_t size) {
    for (size_t current = getObjectBinarySize(tx); current < size; current = getObjectBinarySize(tx)) {
      tx.extra.resize(tx.extra.size() + (size - current));
    }
    while (getObjectBinarySize(tx) > size && tx.extra.size() > 33) {
      tx.extra.pop_back();
    }
  }

  void record(const Block& b, const Info& p, size_t size, uint64_t fees) {
    Info info;
    info.height = p.height + 1;
    const uint64_t paid = get_outs_money_amount(b.baseTransaction);
    info.generatedCoins = p.generatedCoins + (paid > fees ? paid - fees : 0);
    info.sizes = p.sizes;
    info.sizes.push_back(size);
    m_infos[get_block_hash(b)] = info;
  }

  const Currency& m_currency;
  AccountBase m_miner;
  NullLogger m_logger;
  std::map<Crypto::Hash, Info> m_infos;
  std::vector<Block> m_chain;
};

}  // namespace CoreTests
