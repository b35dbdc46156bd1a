#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Upgrade/UpgradeDetector.h"
#include "chain/Currency.h"
#include "crypto/crypto.h"
#include "core/BlockchainStorage.h"

namespace Quorvel {

// The main chain over a storage, with the indexes validation and queries need: blocks by
// id, transactions by id, spent key images, spent multisignature outputs, and key and
// multisignature outputs per amount in global index order. push() and pop() keep the
// indexes in step with the storage; a popped entry is its own undo record.
//
// Beside each key output the chain keeps its key prepared for ring checks (decoded, proven
// in the prime-order subgroup, hashed to a point: Crypto::RingMember), worked out once when
// the output enters the chain, so that no ring naming it pays for that again.
//
// Validation is not done here (see CoreValidator). Not thread-safe: the core calls it
// under its lock. REQUIRES: currency, storage and logger outlive the chain.
class Blockchain {
public:
  // Where an output sits: block height, transaction position (0 = base), output position.
  struct OutputRef {
    uint32_t height;
    uint32_t txIndex;
    uint32_t outIndex;
  };

  // Prepares keys[i] into out[i] for every i (out has keys.size() entries); the core spreads
  // the work over its ring-check threads.
  using MemberPreparer =
      std::function<void(const std::vector<const Crypto::PublicKey*>& keys, Crypto::RingMember* out)>;

  Blockchain(const Currency& currency, IBlockchainStorage& storage, Logging::ILogger& logger);
  // Replaces the default preparer (one key after the other on the calling thread).
  void setMemberPreparer(MemberPreparer preparer) { m_memberPreparer = std::move(preparer); }
  Blockchain(const Blockchain&) = delete;
  Blockchain& operator=(const Blockchain&) = delete;

  // Rebuilds every index from the storage and initialises the upgrade detector. False
  // when the stored chain contradicts the upgrade rule.
  bool load();

  uint32_t size() const { return static_cast<uint32_t>(m_storage.size()); }
  bool empty() const { return m_storage.size() == 0; }
  // REQUIRES: height < size() (top(): !empty()).
  const BlockEntry& at(uint32_t height) const { return m_storage.at(height); }
  const BlockEntry& top() const { return m_storage.at(m_storage.size() - 1); }
  Crypto::Hash topId() const { return empty() ? Crypto::Hash{} : top().id; }

  bool findBlock(const Crypto::Hash& id, uint32_t& height) const;
  bool findTransaction(const Crypto::Hash& id, uint32_t& height, uint32_t& txIndex) const;
  const TransactionEntry& transactionAt(uint32_t height, uint32_t txIndex) const {
    return at(height).transactions[txIndex];
  }

  bool isKeyImageSpent(const Crypto::KeyImage& image) const { return m_spentKeyImages.count(image) != 0; }
  bool isMultisignatureSpent(uint64_t amount, uint32_t globalIndex) const {
    return m_spentMultisignatures.count({amount, globalIndex}) != 0;
  }

  // Outputs of one amount in global index order; empty when there are none.
  const std::vector<OutputRef>& keyOutputs(uint64_t amount) const;
  // The prepared keys of keyOutputs(amount), index for index.
  const std::vector<Crypto::RingMember>& keyOutputMembers(uint64_t amount) const;
  const std::vector<OutputRef>& multisignatureOutputs(uint64_t amount) const;
  const TransactionOutput& output(const OutputRef& ref) const {
    return transactionAt(ref.height, ref.txIndex).tx.outputs[ref.outIndex];
  }

  // Whether outputs with this unlock time may be spent in the block at `height` (heights
  // below 500,000,000 are block heights, larger values are timestamps).
  bool isUnlocked(uint64_t unlockTime, uint32_t height) const;

  // Block major version required at a height, from the upgrade detector over this chain.
  uint8_t majorVersionForHeight(uint32_t height) const;

  // Median of the sizes of the last `count` blocks (0 when empty).
  size_t medianBlockSize(size_t count) const;
  // Timestamps and cumulative difficulties of up to `count` blocks ending at `height`.
  void difficultyWindow(uint32_t height, size_t count, std::vector<uint64_t>& timestamps,
                        std::vector<uint64_t>& cumulativeDifficulties) const;

  // Appends a block; fills the global output indexes of its transactions. On StorageError
  // from the storage the chain is unchanged.
  void push(BlockEntry&& entry);
  // Removes the top block and returns it (on StorageError the chain is unchanged).
  // REQUIRES: !empty().
  BlockEntry pop();

  // A chain switch: from beginSwitch() on, pops and pushes change the chain and its indexes
  // but not the storage. commitSwitch() then writes the change (the stored blocks the switch
  // popped go, then the blocks it pushed follow); dropSwitch() forgets it (a failed switch
  // that pushed back what it popped; otherwise the indexes are rebuilt from the storage). So
  // a switch that fails writes nothing. When the commit meets a StorageError the chain is
  // reloaded from what the storage holds, and the error goes on. Neither does anything when
  // no switch is open.
  void beginSwitch();
  void commitSwitch();
  void dropSwitch();

private:
  // The storage with a switch's pops and pushes held in memory above the blocks it keeps.
  class SwitchStorage : public IBlockchainStorage {
  public:
    explicit SwitchStorage(IBlockchainStorage& stored) : m_stored(stored) {}
    size_t size() const override { return m_switching ? m_kept + m_above.size() : m_stored.size(); }
    const BlockEntry& at(size_t height) const override {
      return !m_switching || height < m_kept ? m_stored.at(height) : m_above[height - m_kept];
    }
    void push(BlockEntry&& entry) override;
    void pop() override;
    void begin();
    void commit();
    // False when the chain was not back to what is stored.
    bool drop();
    bool switching() const { return m_switching; }

  private:
    IBlockchainStorage& m_stored;
    bool m_switching = false;
    size_t m_kept = 0;                // stored blocks still on the chain
    std::vector<BlockEntry> m_above;  // blocks pushed above them
  };

  using MultisignatureKey = std::pair<uint64_t, uint32_t>;
  struct MultisignatureKeyHash {
    size_t operator()(const MultisignatureKey& key) const {
      return key.first * 0x9E3779B97F4A7C15ull ^ key.second;
    }
  };
  struct TransactionPlace {
    uint32_t height;
    uint32_t txIndex;
  };

  struct KeyOutputs {
    std::vector<OutputRef> refs;
    std::vector<Crypto::RingMember> members;
  };
  // A key output indexed whose member is still to be prepared.
  struct UnpreparedMember {
    const Crypto::PublicKey* key;
    uint64_t amount;
    size_t index;
  };

  void assignGlobalIndexes(BlockEntry& entry) const;
  void indexBlock(uint32_t height, const BlockEntry& entry, std::vector<UnpreparedMember>& unprepared);
  void prepareMembers(const std::vector<UnpreparedMember>& unprepared);
  void unindexBlock(uint32_t height, const BlockEntry& entry);

  const Currency& m_currency;
  SwitchStorage m_storage;
  BlockchainStorageView m_view;
  BasicUpgradeDetector<BlockchainStorageView> m_upgradeDetector;

  std::unordered_map<Crypto::Hash, uint32_t> m_blockIndex;
  std::unordered_map<Crypto::Hash, TransactionPlace> m_transactionIndex;
  std::unordered_set<Crypto::KeyImage> m_spentKeyImages;
  std::unordered_set<MultisignatureKey, MultisignatureKeyHash> m_spentMultisignatures;
  std::map<uint64_t, KeyOutputs> m_keyOutputs;
  std::map<uint64_t, std::vector<OutputRef>> m_multisignatureOutputs;
  MemberPreparer m_memberPreparer;
  // While a switch is open: the prepared keys of the blocks it popped, so pushing them back
  // (a failed switch) prepares none of them again.
  std::unordered_map<Crypto::PublicKey, Crypto::RingMember> m_poppedMembers;
};

}  // namespace Quorvel
