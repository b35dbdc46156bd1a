/*
 * Plays a node's core for unit tests: a test loads it with blocks and transactions, chooses some
 * of the answers, and passes it as an ICore to the code it examines. The overridden interface
 * comes first, followed by the loaders and setters that tests call on the class itself. Loaders
 * feed the maps that the lookups read, while setters store values and success flags that queries
 * hand back later. What was loaded or set stays in force for the queries that follow.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Logging/ConsoleLogger.h"
#include "chain/Currency.h"
#include "core/ICore.h"

// A node core with settable answers over in-memory tables of blocks and transactions.
// The tables keep the first entry for a key (a second insertion changes nothing) and
// never lose entries. Operations no caller needs answer a fixed value (see the .cpp).
// No locks and no threads: one thread at a time; executeLocked runs its function directly.
class ICoreStub : public Quorvel::ICore {
public:
  // Throws std::runtime_error "Failed to initialize currency object" when the default
  // currency cannot be initialised.
  ICoreStub();
  // The same, then addBlock(genesis). Throws boost::bad_get for a block whose base
  // transaction does not start with a base input.
  explicit ICoreStub(const Quorvel::Block& genesis);

  // The reference points into this object and must not outlive it.
  const Quorvel::Currency& currency() const override;
  bool addObserver(Quorvel::ICoreObserver* observer) override;
  bool removeObserver(Quorvel::ICoreObserver* observer) override;
  bool have_block(const Crypto::Hash& id) override;
  std::vector<Crypto::Hash> buildSparseChain() override;
  std::vector<Crypto::Hash> buildSparseChain(const Crypto::Hash& startBlockId) override;
  bool get_stat_info(Quorvel::core_stat_info& info) override;
  bool on_idle() override;
  void pause_mining() override;
  void update_block_template_and_resume_mining() override;
  bool handle_incoming_block_blob(const Quorvel::BinaryArray& blockBlob,
                                  Quorvel::block_verification_context& bvc, bool control_miner,
                                  bool relay_block) override;
  bool handle_get_objects(Quorvel::NOTIFY_REQUEST_GET_OBJECTS_request& arg,
                          Quorvel::NOTIFY_RESPONSE_GET_OBJECTS_request& rsp) override;
  void on_synchronized() override;
  // The pointers are borrowed and must not be null. Blocks and transactions are copied into the
  // tables, so the IBlock objects may go away after the call.
  size_t addChain(const std::vector<const Quorvel::IBlock*>& chain) override;
  void get_blockchain_top(uint32_t& height, Crypto::Hash& top_id) override;
  // totalBlockCount is the number of stored blocks, not the top height plus one: two blocks at one
  // height both count.
  std::vector<Crypto::Hash> findBlockchainSupplement(const std::vector<Crypto::Hash>& remoteBlockIds,
                                                     size_t maxCount, uint32_t& totalBlockCount,
                                                     uint32_t& startBlockIndex) override;
  bool get_random_outs_for_amounts(
      const Quorvel::COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_request& req,
      Quorvel::COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_response& res) override;
  bool get_tx_outputs_gindexs(const Crypto::Hash& tx_id, std::vector<uint32_t>& indexs) override;
  bool getOutByMSigGIndex(uint64_t amount, uint64_t gindex, Quorvel::MultisignatureOutput& out) override;
  Quorvel::i_quorvel_protocol* get_protocol() override;
  bool handle_incoming_tx(const Quorvel::BinaryArray& tx_blob, Quorvel::tx_verification_context& tvc,
                          bool keptByBlock) override;
  std::vector<Quorvel::Transaction> getPoolTransactions() override;
  // Appends to both lists without clearing them. tailBlockId is ignored, so the answer does not
  // depend on the chain.
  bool getPoolChanges(const Crypto::Hash& tailBlockId, const std::vector<Crypto::Hash>& knownTxsIds,
                      std::vector<Quorvel::Transaction>& addedTxs,
                      std::vector<Crypto::Hash>& deletedTxsIds) override;
  bool getPoolChangesLite(const Crypto::Hash& tailBlockId, const std::vector<Crypto::Hash>& knownTxsIds,
                          std::vector<Quorvel::TransactionPrefixInfo>& addedTxs,
                          std::vector<Crypto::Hash>& deletedTxsIds) override;
  void getPoolChanges(const std::vector<Crypto::Hash>& knownTxsIds,
                      std::vector<Quorvel::Transaction>& addedTxs,
                      std::vector<Crypto::Hash>& deletedTxsIds) override;
  bool queryBlocks(const std::vector<Crypto::Hash>& block_ids, uint64_t timestamp, uint32_t& start_height,
                   uint32_t& current_height, uint32_t& full_offset,
                   std::vector<Quorvel::BlockFullInfo>& entries) override;
  bool queryBlocksLite(const std::vector<Crypto::Hash>& block_ids, uint64_t timestamp, uint32_t& start_height,
                       uint32_t& current_height, uint32_t& full_offset,
                       std::vector<Quorvel::BlockShortInfo>& entries) override;
  Crypto::Hash getBlockIdByHeight(uint32_t height) override;
  // blk is written only when the id is found; otherwise it keeps the caller's contents.
  bool getBlockByHash(const Crypto::Hash& h, Quorvel::Block& blk) override;
  bool getBlockHeight(const Crypto::Hash& blockId, uint32_t& blockHeight) override;
  // Appends a copy for each id found, in repeated form for repeated ids, so txs and missed_txs
  // together grow by the number of ids asked for. Neither list is cleared first.
  void getTransactions(const std::vector<Crypto::Hash>& txs_ids, std::list<Quorvel::Transaction>& txs,
                       std::list<Crypto::Hash>& missed_txs, bool checkTxPool = false) override;
  bool getBackwardBlocksSizes(uint32_t fromHeight, std::vector<size_t>& sizes, size_t count) override;
  bool getBlockSize(const Crypto::Hash& hash, size_t& size) override;
  bool getAlreadyGeneratedCoins(const Crypto::Hash& hash, uint64_t& generatedCoins) override;
  bool getBlockReward(size_t medianSize, size_t currentBlockSize, uint64_t alreadyGeneratedCoins,
                      uint64_t fee, uint32_t height, uint64_t& reward, int64_t& emissionChange) override;
  bool scanOutputkeysForIndices(const Quorvel::KeyInput& txInToKey,
                                std::list<std::pair<Crypto::Hash, size_t>>& outputReferences) override;
  bool getBlockDifficulty(uint32_t height, uint64_t& difficulty) override;
  // Use blockId and blockHeight only after true. A transaction that is merely in the pool is not
  // found, as the index is fed from blocks.
  bool getBlockContainingTx(const Crypto::Hash& txId, Crypto::Hash& blockId, uint32_t& blockHeight) override;
  bool getMultisigOutputReference(const Quorvel::MultisignatureInput& txInMultisig,
                                  std::pair<Crypto::Hash, size_t>& outputReference) override;
  bool getGeneratedTransactionsNumber(uint32_t height, uint64_t& generatedTransactions) override;
  bool getOrphanBlocksByHeight(uint32_t height, std::vector<Quorvel::Block>& blocks) override;
  bool getBlocksByTimestamp(uint64_t timestampBegin, uint64_t timestampEnd, uint32_t blocksNumberLimit,
                            std::vector<Quorvel::Block>& blocks,
                            uint32_t& blocksNumberWithinTimestamps) override;
  bool getPoolTransactionsByTimestamp(uint64_t timestampBegin, uint64_t timestampEnd,
                                      uint32_t transactionsNumberLimit,
                                      std::vector<Quorvel::Transaction>& transactions,
                                      uint64_t& transactionsNumberWithinTimestamps) override;
  bool getTransactionsByPaymentId(const Crypto::Hash& paymentId,
                                  std::vector<Quorvel::Transaction>& transactions) override;
  std::unique_ptr<Quorvel::IBlock> getBlock(const Crypto::Hash& blockId) override;
  // txHash becomes the pool key as given and is not worked out again from tx, so the caller has to
  // pass the matching hash. blobSize, keptByBlock and height are ignored.
  bool handleIncomingTransaction(const Quorvel::Transaction& tx, const Crypto::Hash& txHash, size_t blobSize,
                                 Quorvel::tx_verification_context& tvc, bool keptByBlock,
                                 uint32_t height) override;
  // An exception from func passes straight through to the caller; an empty func throws
  // std::bad_function_call.
  std::error_code executeLocked(const std::function<std::error_code()>& func) override;
  bool addMessageQueue(Quorvel::MessageQueue<Quorvel::BlockchainMessage>& messageQueue) override;
  bool removeMessageQueue(Quorvel::MessageQueue<Quorvel::BlockchainMessage>& messageQueue) override;

  // Raises the top when the block is higher, then indexes the block, its height and its
  // transactions' ids (the transactions themselves are stored by addTransaction or
  // addChain). Throws boost::bad_get, changing nothing, for a block whose base
  // transaction does not start with a base input.
  void addBlock(const Quorvel::Block& block);
  // Stores the body alone. getTransactions then finds it, but getBlockContainingTx does not until
  // a block with its id is added.
  void addTransaction(const Quorvel::Transaction& tx);

  void set_blockchain_top(uint32_t height, const Crypto::Hash& top_id);
  void set_outputs_gindexs(const std::vector<uint32_t>& indexs, bool result);
  void set_random_outs(const Quorvel::COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_response& resp, bool result);
  void setPoolTxVerificationResult(bool result);
  void setPoolChangesResult(bool result);

private:
  // Has to stay declared before m_currency: members are built in declaration order, and the
  // currency builder is given this logger.
  Logging::ConsoleLogger consoleLogger;
  Quorvel::Currency m_currency;

  // The top starts as height 0 with a default hash, and need not match a stored block.
  uint32_t topHeight;
  Crypto::Hash topId;

  std::vector<uint32_t> globalIndices;
  bool globalIndicesResult;

  // Kept whole, though outs and status are the parts passed on.
  Quorvel::COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_response randomOuts;
  bool randomOutsResult;

  // Holds the blocks themselves, keyed by block hash; the two indexes below store hashes that lead
  // back here.
  std::unordered_map<Crypto::Hash, Quorvel::Block> blocks;
  // One hash per height. Blocks competing for a height are all in blocks, but only the first one
  // added is named here.
  std::unordered_map<uint32_t, Crypto::Hash> blockHashByHeightIndex;
  // Leads to a block hash rather than a height; the height is then read from the block.
  std::unordered_map<Crypto::Hash, Crypto::Hash> blockHashByTxHashIndex;

  // Bodies without a link to a block: an id can be here and not in blockHashByTxHashIndex, or the
  // other way round.
  std::unordered_map<Crypto::Hash, Quorvel::Transaction> transactions;
  // Adding a block does not take its transactions out of here, so an id can be in the pool and in
  // a block at once.
  std::unordered_map<Crypto::Hash, Quorvel::Transaction> transactionPool;
  bool poolTxVerificationResult;
  bool poolChangesResult;
};
