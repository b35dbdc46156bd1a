#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <mutex>
#include <ostream>
#include <unordered_map>
#include <vector>

#include "chain/Currency.h"
#include "transaction/ITransaction.h"
#include "transfers/ITransfersContainer.h"
#include "transfers/ITransfersSynchronizer.h"

namespace Quorvel {

// The outputs of one account by state, and the transactions that brought or spent them.
//
// An output is unlocked at the container's current height H when its transaction is in
// a block at height b with b + spendableAge <= H, and its unlock time has passed: a
// value below MAX_UNLOCK_HEIGHT is a height, reached when H + lockedTxAllowedDeltaBlocks
// >= it; a larger value is a time in seconds, reached when now + lockedTxAllowedDeltaSeconds
// >= it. Everything else unspent is locked (unconfirmed outputs included). An output is
// spent by a key input carrying its key image, or a multisignature input naming its
// amount and global index; spent outputs are never selected by flags.
//
// Thread-safe: one mutex guards everything; nothing outside is called under it.
class TransfersContainer : public ITransfersContainer {
public:
  static constexpr uint64_t MAX_UNLOCK_HEIGHT = 500000000;

  // REQUIRES: the currency outlives the container.
  TransfersContainer(const Currency& currency, size_t spendableAge);
  TransfersContainer(const TransfersContainer&) = delete;
  TransfersContainer& operator=(const TransfersContainer&) = delete;

  // Adds the transaction with the given outputs of the account (their transaction hash
  // and public key are filled in here) and records which of the account's outputs it
  // spends. False, changing nothing, when it is already held or neither brings nor
  // spends anything of the account. Confirmed outputs need their global index.
  bool addTransaction(const TransactionBlockInfo& block, const ITransactionReader& tx,
                      const std::vector<TransactionOutputInformationIn>& transfers,
                      std::vector<std::string>&& messages);
  // Whether the transaction is held, and whether it is in no block yet.
  bool hasTransaction(const Crypto::Hash& hash, bool* unconfirmed = nullptr) const;
  // Whether any input of the transaction spends an unspent output held here.
  bool spendsAnyOutput(const ITransactionReader& tx) const;
  // An unconfirmed transaction enters a block; globalIndices lists one index per output
  // it brought, in output order (std::invalid_argument for another count). False when
  // it is not held unconfirmed.
  bool markTransactionConfirmed(const TransactionBlockInfo& block, const Crypto::Hash& hash,
                                const std::vector<uint32_t>& globalIndices);
  // Removes an unconfirmed transaction; false when it is not held unconfirmed.
  bool deleteUnconfirmedTransaction(const Crypto::Hash& hash);
  // Removes every transaction confirmed at or above the height, newest first, so that
  // what they spent counts again; lowers the current height below it. Returns the
  // removed hashes in removal order.
  std::vector<Crypto::Hash> detach(uint32_t height);
  // Moves the current height forward; std::invalid_argument for a lower one. Returns
  // the outputs that became unlocked by height.
  std::vector<TransactionOutputInformation> advanceHeight(uint32_t height);
  uint32_t currentHeight() const;
  // What inputs of other transactions may spend: the key images of the unspent key
  // outputs and the (amount, global index) of the unspent confirmed multisignature ones.
  void listSpendableIds(std::vector<Crypto::KeyImage>& keyImages,
                        std::vector<std::pair<uint64_t, uint32_t>>& multisignature) const;

  void save(std::ostream& out) const;
  // Replaces the whole content; std::runtime_error for malformed input (then nothing
  // changes).
  void load(std::istream& in);

  // ITransfersContainer
  size_t transfersCount() override;
  size_t transactionsCount() override;
  uint64_t balance(uint32_t flags) override;
  void listOutputs(std::vector<TransactionOutputInformation>& outputs, uint32_t flags) override;
  bool getTransactionInformation(const Crypto::Hash& transactionHash, TransactionInformation& info,
                                 int64_t* balance) override;
  std::vector<TransactionOutputInformation> getTransactionOutputs(const Crypto::Hash& transactionHash,
                                                                  uint32_t flags) override;
  std::vector<TransactionOutputInformation> getTransactionInputs(
      const Crypto::Hash& transactionHash) override;
  void listUnconfirmedHashes(std::vector<Crypto::Hash>& hashes) override;
  std::vector<TransactionSpentOutputInformation> getSpentOutputs() override;

private:
  struct Output {
    TransactionOutputInformationIn info;
    uint32_t blockHeight = UNCONFIRMED_TRANSACTION_HEIGHT;
    uint64_t unlockTime = 0;
    bool spent = false;
    Crypto::Hash spendingTransaction = {};
    uint32_t inputInTransaction = 0;
  };
  struct Transaction {
    TransactionInformation info;
    uint32_t indexInBlock = 0;
    std::vector<uint64_t> outputs;       // ids of the outputs it brought, in output order
    std::vector<uint64_t> spentOutputs;  // ids of the outputs it spends
  };
  struct Content {
    std::map<uint64_t, Output> outputs;  // by id: ids grow, so this is insertion order
    std::unordered_map<Crypto::Hash, Transaction> transactions;
    std::unordered_map<Crypto::KeyImage, uint64_t> keyImages;                 // key outputs
    std::map<std::pair<uint64_t, uint32_t>, uint64_t> multisignatureOutputs;  // confirmed ones
    std::multimap<uint32_t, uint64_t> unlockHeights;  // height at which an output unlocks by age
    uint64_t nextOutputId = 0;
    uint32_t currentHeight = 0;
  };

  bool isUnlocked(const Output& output) const;
  bool matches(const Output& output, uint32_t flags) const;
  // Outputs of the held transactions that `tx` spends: (input position, output id).
  std::vector<std::pair<uint32_t, uint64_t>> findSpentOutputs(const ITransactionReader& tx) const;
  void indexConfirmedOutput(Content& content, uint64_t id, const Output& output) const;
  void removeTransaction(std::unordered_map<Crypto::Hash, Transaction>::iterator it);

  const Currency& m_currency;
  const size_t m_spendableAge;

  mutable std::mutex m_mutex;
  Content m_content;  // guarded by m_mutex
};

}  // namespace Quorvel
