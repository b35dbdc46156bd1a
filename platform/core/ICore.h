#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "BlockchainMessages/BlockchainMessages.h"
#include "BlockchainMessages/MessageQueue.h"
#include "core/CoreRecords.h"
#include "core/CoreRpcTypes.h"
#include "core/IQuorvelProtocolQuery.h"
#include "core/VerificationContext.h"

namespace Quorvel {

class Currency;

// Told after the main chain or the pool changed. Called without the core's lock held, on
// the thread whose call caused the change. Default bodies do nothing.
class ICoreObserver {
public:
  virtual ~ICoreObserver() {}
  virtual void blockchainUpdated() {}
  virtual void poolUpdated() {}
};

// The node core as its users see it: the chain, the pool, and the queries that peers,
// the RPC server and in-process wallets make. The slot order is fixed (stubs and the
// real core implement the same table). Heights count blocks from the chain's first
// block at 0; "height" of the chain in get_blockchain_top is the top block's height.
class ICore {
public:
  virtual ~ICore() {}

  virtual const Currency& currency() const = 0;
  virtual bool addObserver(ICoreObserver* observer) = 0;
  virtual bool removeObserver(ICoreObserver* observer) = 0;
  virtual bool have_block(const Crypto::Hash& id) = 0;
  // Main-chain ids: the top, then back by 1, 2, 4, 8, ... blocks, and the first block.
  virtual std::vector<Crypto::Hash> buildSparseChain() = 0;
  // The same from a known block (main chain or alternative) down to the first block.
  virtual std::vector<Crypto::Hash> buildSparseChain(const Crypto::Hash& startBlockId) = 0;
  virtual bool get_stat_info(core_stat_info& info) = 0;
  virtual bool on_idle() = 0;
  virtual void pause_mining() = 0;
  virtual void update_block_template_and_resume_mining() = 0;
  virtual bool handle_incoming_block_blob(const BinaryArray& blockBlob, block_verification_context& bvc,
                                          bool control_miner, bool relay_block) = 0;
  virtual bool handle_get_objects(NOTIFY_REQUEST_GET_OBJECTS_request& arg,
                                  NOTIFY_RESPONSE_GET_OBJECTS_request& rsp) = 0;
  virtual void on_synchronized() = 0;
  // Adds blocks with their transactions; returns how many were handed in.
  virtual size_t addChain(const std::vector<const IBlock*>& chain) = 0;
  virtual void get_blockchain_top(uint32_t& height, Crypto::Hash& top_id) = 0;
  // The main-chain ids from the newest block that the remote sparse chain shares with
  // ours (at most maxCount); totalBlockCount = our chain length, startBlockIndex = the
  // height of the first id returned.
  virtual std::vector<Crypto::Hash> findBlockchainSupplement(const std::vector<Crypto::Hash>& remoteBlockIds,
                                                             size_t maxCount, uint32_t& totalBlockCount,
                                                             uint32_t& startBlockIndex) = 0;
  virtual bool get_random_outs_for_amounts(const COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_request& req,
                                           COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_response& res) = 0;
  // Global indexes of a main-chain transaction's outputs (per amount and output kind).
  virtual bool get_tx_outputs_gindexs(const Crypto::Hash& tx_id, std::vector<uint32_t>& indexs) = 0;
  virtual bool getOutByMSigGIndex(uint64_t amount, uint64_t gindex, MultisignatureOutput& out) = 0;
  virtual i_quorvel_protocol* get_protocol() = 0;
  virtual bool handle_incoming_tx(const BinaryArray& tx_blob, tx_verification_context& tvc,
                                  bool keptByBlock) = 0;
  virtual std::vector<Transaction> getPoolTransactions() = 0;
  // Pool difference against what the caller knows; false when tailBlockId is not the top.
  virtual bool getPoolChanges(const Crypto::Hash& tailBlockId, const std::vector<Crypto::Hash>& knownTxsIds,
                              std::vector<Transaction>& addedTxs,
                              std::vector<Crypto::Hash>& deletedTxsIds) = 0;
  virtual bool getPoolChangesLite(const Crypto::Hash& tailBlockId,
                                  const std::vector<Crypto::Hash>& knownTxsIds,
                                  std::vector<TransactionPrefixInfo>& addedTxs,
                                  std::vector<Crypto::Hash>& deletedTxsIds) = 0;
  virtual void getPoolChanges(const std::vector<Crypto::Hash>& knownTxsIds,
                              std::vector<Transaction>& addedTxs,
                              std::vector<Crypto::Hash>& deletedTxsIds) = 0;
  // Main-chain blocks after the newest shared block of the sparse chain `block_ids`;
  // blocks older than `timestamp` come as ids only (up to full_offset).
  virtual bool queryBlocks(const std::vector<Crypto::Hash>& block_ids, uint64_t timestamp,
                           uint32_t& start_height, uint32_t& current_height, uint32_t& full_offset,
                           std::vector<BlockFullInfo>& entries) = 0;
  virtual bool queryBlocksLite(const std::vector<Crypto::Hash>& block_ids, uint64_t timestamp,
                               uint32_t& start_height, uint32_t& current_height, uint32_t& full_offset,
                               std::vector<BlockShortInfo>& entries) = 0;
  // NULL_HASH for a height past the top.
  virtual Crypto::Hash getBlockIdByHeight(uint32_t height) = 0;
  // Main chain or alternative blocks.
  virtual bool getBlockByHash(const Crypto::Hash& h, Block& blk) = 0;
  virtual bool getBlockHeight(const Crypto::Hash& blockId, uint32_t& blockHeight) = 0;
  virtual void getTransactions(const std::vector<Crypto::Hash>& txs_ids, std::list<Transaction>& txs,
                               std::list<Crypto::Hash>& missed_txs, bool checkTxPool = false) = 0;
  // Sizes of up to `count` main-chain blocks ending at fromHeight, oldest first.
  virtual bool getBackwardBlocksSizes(uint32_t fromHeight, std::vector<size_t>& sizes, size_t count) = 0;
  virtual bool getBlockSize(const Crypto::Hash& hash, size_t& size) = 0;
  virtual bool getAlreadyGeneratedCoins(const Crypto::Hash& hash, uint64_t& generatedCoins) = 0;
  virtual bool getBlockReward(size_t medianSize, size_t currentBlockSize, uint64_t alreadyGeneratedCoins,
                              uint64_t fee, uint32_t height, uint64_t& reward, int64_t& emissionChange) = 0;
  // The ring members of a key input as (transaction id, output position) pairs.
  virtual bool scanOutputkeysForIndices(const KeyInput& txInToKey,
                                        std::list<std::pair<Crypto::Hash, size_t>>& outputReferences) = 0;
  virtual bool getBlockDifficulty(uint32_t height, uint64_t& difficulty) = 0;
  virtual bool getBlockContainingTx(const Crypto::Hash& txId, Crypto::Hash& blockId,
                                    uint32_t& blockHeight) = 0;
  virtual bool getMultisigOutputReference(const MultisignatureInput& txInMultisig,
                                          std::pair<Crypto::Hash, size_t>& outputReference) = 0;
  // Transactions (base ones included) in the main chain up to and including `height`.
  virtual bool getGeneratedTransactionsNumber(uint32_t height, uint64_t& generatedTransactions) = 0;
  // Alternative blocks at a height.
  virtual bool getOrphanBlocksByHeight(uint32_t height, std::vector<Block>& blocks) = 0;
  virtual bool getBlocksByTimestamp(uint64_t timestampBegin, uint64_t timestampEnd,
                                    uint32_t blocksNumberLimit, std::vector<Block>& blocks,
                                    uint32_t& blocksNumberWithinTimestamps) = 0;
  virtual bool getPoolTransactionsByTimestamp(uint64_t timestampBegin, uint64_t timestampEnd,
                                              uint32_t transactionsNumberLimit,
                                              std::vector<Transaction>& transactions,
                                              uint64_t& transactionsNumberWithinTimestamps) = 0;
  virtual bool getTransactionsByPaymentId(const Crypto::Hash& paymentId,
                                          std::vector<Transaction>& transactions) = 0;
  // A main-chain block with its transactions; empty when unknown.
  virtual std::unique_ptr<IBlock> getBlock(const Crypto::Hash& blockId) = 0;
  virtual bool handleIncomingTransaction(const Transaction& tx, const Crypto::Hash& txHash, size_t blobSize,
                                         tx_verification_context& tvc, bool keptByBlock, uint32_t height) = 0;
  // Runs `func` under the core's lock and returns its result.
  virtual std::error_code executeLocked(const std::function<std::error_code()>& func) = 0;
  virtual bool addMessageQueue(MessageQueue<BlockchainMessage>& messageQueue) = 0;
  virtual bool removeMessageQueue(MessageQueue<BlockchainMessage>& messageQueue) = 0;
  // Transactions about to be handed in one by one (a block's during sync): a core may
  // check their signatures together ahead. Changes no verdict; nothing by default.
  virtual void checkTransactionRingsAhead(const std::vector<BinaryArray>& txBlobs) { (void)txBlobs; }
};

}  // namespace Quorvel
