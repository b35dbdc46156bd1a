#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chain/Account.h"
#include "chain/BlockchainIndexes.h"
#include "chain/ChainTypes.h"
#include "chain/Currency.h"
#include "scenario-driver/BlockFactory.h"

// An in-memory blockchain for stub nodes and the wallet and transfer checks: a chain of
// blocks made by the block factory, every transaction indexed so far, a pool, per-amount
// output lists (global output indexes) and the node's lookup indexes. It validates
// nothing: whatever it is given or builds is appended and indexed.
//
// Thread-safety: every public operation takes the one mutex and hands out copies, never
// references into its state, so stub nodes may query it from worker threads while a check
// mines. Lock order: a caller's own lock first, then this one; nothing here calls out.
// REQUIRES: the currency outlives the generator.
class TestBlockchainGenerator {
public:
  // Position of an output: the transaction holding it and its place among its outputs.
  struct KeyOutEntry {
    Crypto::Hash transactionHash;
    uint16_t indexOut;
  };
  struct MultisignatureOutEntry {
    Crypto::Hash transactionHash;
    uint16_t indexOut;
  };

  // Makes a fresh miner account, then the currency's genesis block and one block mined
  // at the current time: the chain starts with two blocks.
  explicit TestBlockchainGenerator(const Quorvel::Currency& currency);
  TestBlockchainGenerator(const TestBlockchainGenerator&) = delete;
  TestBlockchainGenerator& operator=(const TestBlockchainGenerator&) = delete;

  // The chain (genesis first, a block's position is its height), copied under the lock.
  std::vector<Quorvel::Block> getBlockchain() const;
  std::vector<Quorvel::Block> getBlockchainCopy() const;
  size_t getBlockchainSize() const;
  // False (out untouched) for a height past the top.
  bool getBlockAt(uint32_t height, Quorvel::Block& block) const;
  Crypto::Hash getTopBlockHash() const;

  Quorvel::AccountBase getMinerAccount() const;
  // Replaces the account that mines the generator's own blocks (keys and creation time).
  void setMinerAccount(const Quorvel::AccountBase& account);

  // Appends `count` blocks holding only a base transaction. False when the factory
  // refused a block; the blocks made before it stay.
  bool generateEmptyBlocks(size_t count);
  // One reward transaction (the ring source's amount in decimal-digit outputs, unlock
  // time = block count + 10) to the address in one new block.
  bool getBlockRewardForAddress(const Quorvel::AccountPublicAddress& address);
  // `count` such transactions in one new block (0: a block without transactions).
  bool generateTransactionsInOneBlock(const Quorvel::AccountPublicAddress& address, size_t count);
  // One transaction with one output of exactly `amount` in one new block; the rest of
  // the ring source's amount is its fee. False when the amount exceeds the source.
  bool getSingleOutputTransaction(const Quorvel::AccountPublicAddress& address, uint64_t amount);
  // One new block without transactions whose base transaction pays the account.
  bool generateFromBaseTx(const Quorvel::AccountBase& address);
  // One new block holding the transaction, mined by the miner account.
  bool addTxToBlockchain(const Quorvel::Transaction& transaction);
  // Every operation above adds nothing at all when it returns false (no partial block,
  // no indexed transaction).

  // The pool: transactions by hash (a second put of the same hash replaces it).
  void putTxToPool(const Quorvel::Transaction& tx);
  // One new block holding every pool transaction (also when the pool is empty), then an
  // empty pool. False (pool kept) when the factory refused the block.
  bool putTxPoolToBlockchain();
  void clearTxPool();
  // When knownBlockId is not the top block's hash: isBlockchainActual false, nothing
  // else written. Otherwise true; pool transactions not among knownPoolTxIds are appended
  // to newTransactions, and deletedTransactions becomes the known ids not in the pool.
  void getPoolSymmetricDifference(std::vector<Crypto::Hash>&& knownPoolTxIds, Crypto::Hash knownBlockId,
                                  bool& isBlockchainActual,
                                  std::vector<Quorvel::Transaction>& newTransactions,
                                  std::vector<Crypto::Hash>& deletedTransactions);

  // Erases the blocks from `height` to the end; later blocks grow from the new top.
  // Transactions, output lists and indexes keep what the erased blocks brought (a
  // transaction mined again gets new global indexes, the old ones stay taken). False,
  // changing nothing, when height is 0 (the genesis block stays) or not below the length.
  bool cutBlockchain(uint32_t height);

  // Chain transactions, else (when asked) pool transactions; false when neither has it.
  bool getTransactionByHash(const Crypto::Hash& hash, Quorvel::Transaction& tx,
                            bool checkTxPool = false) const;
  // The global index of each key or multisignature output of the transaction, in output
  // order; false (out untouched) when it was never indexed.
  bool getTransactionGlobalIndexesByHash(const Crypto::Hash& transactionHash,
                                         std::vector<uint32_t>& globalIndexes) const;
  bool getMultisignatureOutputByGlobalIndex(uint64_t amount, uint32_t globalIndex,
                                            Quorvel::MultisignatureOutput& out) const;
  // Up to `count` key outputs of the amount, as (global index, key), lowest index first;
  // false when the amount has none.
  bool getKeyOutputsForAmount(uint64_t amount, uint64_t count,
                              std::vector<std::pair<uint32_t, Crypto::PublicKey>>& outputs) const;

  bool getGeneratedTransactionsNumber(uint32_t height, uint64_t& generatedTransactions) const;
  bool getOrphanBlockIdsByHeight(uint32_t height, std::vector<Crypto::Hash>& blockHashes) const;
  bool getTransactionIdsByPaymentId(const Crypto::Hash& paymentId,
                                    std::vector<Crypto::Hash>& transactionHashes) const;
  // Block ids by block timestamp; on true the count within the range is stored (32 bits).
  bool getBlockIdsByTimestamp(uint64_t timestampBegin, uint64_t timestampEnd, uint32_t blocksNumberLimit,
                              std::vector<Crypto::Hash>& hashes,
                              uint32_t& blocksNumberWithinTimestamps) const;
  // When the block-timestamp index accepts the range: the count becomes the pool size and
  // up to `limit` pool ids are appended (pool transactions carry no timestamps).
  bool getPoolTransactionIdsByTimestamp(uint64_t timestampBegin, uint64_t timestampEnd,
                                        uint32_t transactionsNumberLimit, std::vector<Crypto::Hash>& hashes,
                                        uint64_t& transactionsNumberWithinTimestamps) const;

  // Makes an orphan (a first block for the miner at the current time) and adds it to the
  // orphan index; the arguments do not shape it. Returns the index's answer.
  bool addOrphan(const Crypto::Hash& hash, uint32_t height);

private:
  // All below REQUIRE m_mutex held.
  void addGenesisBlock();
  void addMiningBlock();
  void addTx(const Quorvel::Transaction& tx);
  void appendBlock(const Quorvel::Block& block);
  bool doGenerateTransactionsInOneBlock(const Quorvel::AccountPublicAddress& address, size_t count);
  bool addToBlockchain(const std::vector<Quorvel::Transaction>& txs,
                       const Quorvel::AccountBase& minerAccount);
  bool addToBlockchain(const std::vector<Quorvel::Transaction>& txs);
  bool addToBlockchain(const Quorvel::Transaction& tx);

  const Quorvel::Currency& m_currency;
  test_generator generator;
  Quorvel::AccountBase miner;
  std::vector<Quorvel::Block> m_blockchain;
  std::unordered_map<Crypto::Hash, Quorvel::Transaction> m_txs;
  std::unordered_map<Crypto::Hash, std::vector<uint32_t>> transactionGlobalOuts;
  std::unordered_map<uint64_t, std::vector<MultisignatureOutEntry>> multisignatureOutsIndex;
  std::unordered_map<uint64_t, std::vector<KeyOutEntry>> keyOutsIndex;
  std::unordered_map<Crypto::Hash, Quorvel::Transaction> txpool;
  mutable std::mutex m_mutex;  // guards every member above and the four indexes below

  Quorvel::PaymentIdIndex m_paymentIdIndex;
  Quorvel::TimestampTransactionsIndex m_timestampIndex;
  Quorvel::GeneratedTransactionsIndex m_generatedTransactionsIndex;
  Quorvel::OrphanBlocksIndex m_orphanBlocksIndex;
};
