#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "BlockchainMessages/IntrusiveList.h"
#include "Logging/LoggerRef.h"
#include "chain/Currency.h"
#include "core/Blockchain.h"
#include "core/BlockchainStorage.h"
#include "core/CoreValidator.h"
#include "core/IBlockIntake.h"
#include "core/ICore.h"
#include "core/RingCheckPool.h"
#include "core/TransactionPool.h"

namespace Quorvel {

// How a core judges blocks beyond the chain rules.
struct CoreSettings {
  // Every block weighs 1 and no proof of work is checked (scenario replay, unit checks).
  // Off: each block's difficulty follows Currency::nextDifficulty over its own branch and
  // its id must meet it.
  bool fixedDifficulty = true;
  // Refuse blocks stamped before the median of the last timestamps or too far ahead of
  // the clock (off in replay: scenario blocks carry made-up times).
  bool checkTimestamps = false;
  // Threads checking a block's ring signatures (0: one per CPU the process may run on; 1: on the
  // calling thread under the core's lock, as part of the serial rules).
  size_t ringCheckThreads = 0;

  // Bounds on what peers can make a node hold (0 or false: none, the replay core's rule).
  // The pool: its total bytes (cheaper transactions make room for better paying ones), how
  // long a transaction may wait, and whether transactions the chain has made unminable (an
  // input spent on the chain) leave it after each block.
  size_t poolByteLimit = 0;
  uint64_t poolLifetimeSeconds = 0;
  bool dropUnminable = false;
  // Alternative blocks: kept only above the top height minus this window (with their
  // descendants; 0: no window).
  uint32_t alternativeWindow = 0;
  // Keep an alternative only for a reason: its branch is heavier than the main chain (the
  // node switches to it at once) or it belongs to a download the node asked for
  // (handleDownloadedBlock). Off (replay): every valid alternative is kept, and blocks a
  // switch pops stay as alternatives.
  bool alternativesOnlyForDownloads = false;
  // Each download holds its alternatives within a room of its own, in the bytes of the
  // blocks and the transactions kept with them plus kHeldBlockOverhead a block and
  // kHeldTransactionOverhead a transaction (held as received, so that is what they take);
  // at most downloadCount downloads hold blocks at once (0: no bound). A branch's work earns
  // more: for each main block's worth of work (at the main chain's difficulty) of the
  // branch above its fork beyond the first, twice the branch's block size limit.
  size_t downloadRoomBytes = 0;
  uint32_t downloadCount = 0;

  // Proof of work, timestamps and the bounds above, as the node program runs with `peers`
  // connections at the most (a download each).
  static constexpr uint32_t kNodePeers = 24;
  static CoreSettings node(uint32_t peers = kNodePeers);
};

// The node core: the main chain, alternative blocks, the transaction pool and the rules
// that judge what arrives. One mutex guards all of it; every public operation is
// thread-safe. Observers and message queues are told after the lock is released, on the
// thread whose call made the change (REQUIRES: message queues added here belong to the
// dispatcher of the threads that hand blocks and transactions in).
//
// Blocks: a block on the top extends the main chain after full validation. A block on a
// known block elsewhere first passes the rules a main-chain block at its height would that
// need no transaction: its size against its branch's limit, its version by its branch's
// votes, its timestamp against the future limit and the median of its branch's last
// blocks, its base transaction, its proof of work at its branch's difficulty. Only then
// do the window and the store count. When its branch is strictly heavier than the main
// chain, the main chain is popped to the fork (popped transactions go back to the pool)
// and the branch is pushed with full validation. Otherwise it is kept as an alternative (a
// tie keeps the first chain): always in replay; with alternativesOnlyForDownloads only as
// a block of a download (handleDownloadedBlock), within that download's room, and blocks a
// switch pops are not kept. The first failure of a switch restores the old chain and pool
// exactly and discards the failing block with its descendants; in replay the arriving block
// is reported failed only when it is the one that failed. With alternativesOnlyForDownloads
// it is reported failed whichever block failed (branchInvalid), and the failing block with
// the branch above it is remembered (at most kInvalidBlocksKept blocks) and refused at once
// when offered again, as are its children. A switch writes to the storage only once its whole
// branch has validated (Blockchain::beginSwitch): a failed one writes nothing. A block whose
// parent is unknown is an orphan and is not kept; so is a heavier one whose branch is no
// longer held.
//
// Transactions that came in on their own were judged against the main chain of their
// arrival; after a switch replaced that chain, those whose inputs no longer hold (outputs
// gone with the old branch, spends the new branch made) leave the pool. Transactions
// returned from detached blocks stay (a later switch back may need them). Otherwise only
// the bounds of CoreSettings purge the pool (none in replay).
class core : public ICore, public IBlockIntake {
public:
  // Memory storage, settings for replay (fixed difficulty). REQUIRES: currency and logger
  // outlive the core.
  core(const Currency& currency, Logging::ILogger& logger);
  core(const Currency& currency, Logging::ILogger& logger, std::unique_ptr<IBlockchainStorage> storage,
       const CoreSettings& settings);
  core(const core&) = delete;
  core& operator=(const core&) = delete;
  ~core() override;

  // Starts the main chain with `first` (not validated; its base outputs indexed). False
  // when the chain is not empty.
  bool initWithFirstBlock(const Block& first);
  // Starts from the stored chain, or from the currency's genesis block when it is empty.
  bool init();

  // When the storage fails (StorageError: a full disk, an I/O error) the block that was
  // being added is dropped without a verdict (no flag of its verification context is set:
  // the sender is not at fault), the chain stays exactly what is stored, an ERROR line names
  // the file and the error, and from then on the core takes no blocks and gives no block
  // templates. `handler` is then called once with the error text, under the core's lock
  // (it must not call the core); the node program stops on it.
  void setStorageFailureHandler(std::function<void(const std::string&)> handler);
  bool storageFailed();

  void set_quorvel_protocol(i_quorvel_protocol* protocol);

  // A block arriving from outside. False only for a blob that is no block (then
  // verificationFailed is set); the verdict is in `bvc`.
  bool handle_incoming_block(const Block& b, block_verification_context& bvc, bool control_miner,
                             bool relay_block);
  // IBlockIntake.
  bool handleIncomingBlockWithTransactions(const BinaryArray& blockBlob,
                                           const std::vector<BinaryArray>& transactionBlobs,
                                           block_verification_context& bvc, bool relayBlock) override;
  // Prepares the keys of the blocks' outputs (and of the transactions') for ring checks
  // across the ring-check threads, at most kMembersAhead of them.
  void prepareBlocksAhead(const std::vector<Block>& blocks,
                          const std::vector<const BinaryArray*>& transactionBlobs) override;
  bool handleDownloadedBlock(const BinaryArray& blockBlob, const std::vector<BinaryArray>& transactionBlobs,
                             block_verification_context& bvc, uint64_t download) override;
  bool holdForDownload(const Crypto::Hash& id, uint64_t download) override;
  void endDownload(uint64_t download) override;

  bool get_blocks(uint32_t start, uint32_t count, std::list<Block>& blocks);
  bool get_blocks(uint32_t start, uint32_t count, std::list<Block>& blocks, std::list<Transaction>& txs);
  Crypto::Hash get_tail_id();
  uint32_t get_current_blockchain_height();    // number of blocks in the main chain
  size_t get_blockchain_total_transactions();  // base transactions included
  size_t get_alternative_blocks_count();
  bool get_alternative_blocks(std::list<Block>& blocks);
  size_t get_pool_transactions_count();
  bool have_tx(const Crypto::Hash& id);
  // A block for the miner at `adr`: next height, version from the upgrade detector,
  // valid pool transactions that fit. Succeeds whatever the pool holds.
  bool get_block_template(Block& b, const AccountPublicAddress& adr, uint64_t& difficulty, uint32_t& height,
                          const BinaryArray& extraNonce);

  // ICore, in slot order.
  const Currency& currency() const override { return m_currency; }
  bool addObserver(ICoreObserver* observer) override;
  bool removeObserver(ICoreObserver* observer) override;
  bool have_block(const Crypto::Hash& id) override;
  std::vector<Crypto::Hash> buildSparseChain() override;
  std::vector<Crypto::Hash> buildSparseChain(const Crypto::Hash& startBlockId) override;
  bool get_stat_info(core_stat_info& info) override;
  bool on_idle() override;
  void pause_mining() override;
  void update_block_template_and_resume_mining() override;
  bool handle_incoming_block_blob(const BinaryArray& blockBlob, block_verification_context& bvc,
                                  bool control_miner, bool relay_block) override;
  bool handle_get_objects(NOTIFY_REQUEST_GET_OBJECTS_request& arg,
                          NOTIFY_RESPONSE_GET_OBJECTS_request& rsp) override;
  void on_synchronized() override;
  size_t addChain(const std::vector<const IBlock*>& chain) override;
  void get_blockchain_top(uint32_t& height, Crypto::Hash& top_id) override;
  std::vector<Crypto::Hash> findBlockchainSupplement(const std::vector<Crypto::Hash>& remoteBlockIds,
                                                     size_t maxCount, uint32_t& totalBlockCount,
                                                     uint32_t& startBlockIndex) override;
  bool get_random_outs_for_amounts(const COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_request& req,
                                   COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_response& res) override;
  bool get_tx_outputs_gindexs(const Crypto::Hash& tx_id, std::vector<uint32_t>& indexs) override;
  bool getOutByMSigGIndex(uint64_t amount, uint64_t gindex, MultisignatureOutput& out) override;
  i_quorvel_protocol* get_protocol() override;
  // keptByBlock: only the "already spent" tests (against chain and pool) are skipped.
  bool handle_incoming_tx(const BinaryArray& tx_blob, tx_verification_context& tvc,
                          bool keptByBlock) override;
  std::vector<Transaction> getPoolTransactions() override;
  bool getPoolChanges(const Crypto::Hash& tailBlockId, const std::vector<Crypto::Hash>& knownTxsIds,
                      std::vector<Transaction>& addedTxs, std::vector<Crypto::Hash>& deletedTxsIds) override;
  bool getPoolChangesLite(const Crypto::Hash& tailBlockId, const std::vector<Crypto::Hash>& knownTxsIds,
                          std::vector<TransactionPrefixInfo>& addedTxs,
                          std::vector<Crypto::Hash>& deletedTxsIds) override;
  void getPoolChanges(const std::vector<Crypto::Hash>& knownTxsIds, std::vector<Transaction>& addedTxs,
                      std::vector<Crypto::Hash>& deletedTxsIds) override;
  bool queryBlocks(const std::vector<Crypto::Hash>& block_ids, uint64_t timestamp, uint32_t& start_height,
                   uint32_t& current_height, uint32_t& full_offset,
                   std::vector<BlockFullInfo>& entries) override;
  bool queryBlocksLite(const std::vector<Crypto::Hash>& block_ids, uint64_t timestamp, uint32_t& start_height,
                       uint32_t& current_height, uint32_t& full_offset,
                       std::vector<BlockShortInfo>& entries) override;
  Crypto::Hash getBlockIdByHeight(uint32_t height) override;
  bool getBlockByHash(const Crypto::Hash& h, Block& blk) override;
  bool getBlockHeight(const Crypto::Hash& blockId, uint32_t& blockHeight) override;
  void getTransactions(const std::vector<Crypto::Hash>& txs_ids, std::list<Transaction>& txs,
                       std::list<Crypto::Hash>& missed_txs, bool checkTxPool = false) override;
  bool getBackwardBlocksSizes(uint32_t fromHeight, std::vector<size_t>& sizes, size_t count) override;
  bool getBlockSize(const Crypto::Hash& hash, size_t& size) override;
  bool getAlreadyGeneratedCoins(const Crypto::Hash& hash, uint64_t& generatedCoins) override;
  bool getBlockReward(size_t medianSize, size_t currentBlockSize, uint64_t alreadyGeneratedCoins,
                      uint64_t fee, uint32_t height, uint64_t& reward, int64_t& emissionChange) override;
  bool scanOutputkeysForIndices(const KeyInput& txInToKey,
                                std::list<std::pair<Crypto::Hash, size_t>>& outputReferences) override;
  bool getBlockDifficulty(uint32_t height, uint64_t& difficulty) override;
  bool getBlockContainingTx(const Crypto::Hash& txId, Crypto::Hash& blockId, uint32_t& blockHeight) override;
  bool getMultisigOutputReference(const MultisignatureInput& txInMultisig,
                                  std::pair<Crypto::Hash, size_t>& outputReference) override;
  bool getGeneratedTransactionsNumber(uint32_t height, uint64_t& generatedTransactions) override;
  bool getOrphanBlocksByHeight(uint32_t height, std::vector<Block>& blocks) override;
  bool getBlocksByTimestamp(uint64_t timestampBegin, uint64_t timestampEnd, uint32_t blocksNumberLimit,
                            std::vector<Block>& blocks, uint32_t& blocksNumberWithinTimestamps) override;
  bool getPoolTransactionsByTimestamp(uint64_t timestampBegin, uint64_t timestampEnd,
                                      uint32_t transactionsNumberLimit,
                                      std::vector<Transaction>& transactions,
                                      uint64_t& transactionsNumberWithinTimestamps) override;
  bool getTransactionsByPaymentId(const Crypto::Hash& paymentId,
                                  std::vector<Transaction>& transactions) override;
  std::unique_ptr<IBlock> getBlock(const Crypto::Hash& blockId) override;
  bool handleIncomingTransaction(const Transaction& tx, const Crypto::Hash& txHash, size_t blobSize,
                                 tx_verification_context& tvc, bool keptByBlock, uint32_t height) override;
  std::error_code executeLocked(const std::function<std::error_code()>& func) override;
  bool addMessageQueue(MessageQueue<BlockchainMessage>& messageQueue) override;
  bool removeMessageQueue(MessageQueue<BlockchainMessage>& messageQueue) override;
  void checkTransactionRingsAhead(const std::vector<BinaryArray>& txBlobs) override;

  // For tests of the core itself: spent key images of the main chain and the pool.
  bool isKeyImageSpentInChain(const Crypto::KeyImage& image);
  bool isKeyImageSpentInPool(const Crypto::KeyImage& image);
  // For tests of the core itself: the ring-check verdicts kept from checks made ahead.
  size_t ringVerdictsKept();
  size_t ringVerdictBytes();
  // Verdicts looked up so far, and kept checks' data compared in those lookups.
  size_t ringVerdictLookups();
  size_t ringVerdictComparisons();

  // For tests of the core itself: the bytes a download's alternatives take of its room,
  // what its room (with what its branch's work earned) was when it last took a block, and
  // the downloads holding blocks.
  size_t downloadBytes(uint64_t download);
  size_t downloadRoom(uint64_t download);
  size_t downloadsHolding();
  // For tests and fuzzing of the core itself: what is wrong with the main chain and the
  // alternatives' store (empty: nothing). Every held block has its parent on the main chain
  // or held, lies within the window, is indexed by height and under its parent, and with the
  // node's rule is held by a download; each download holds what it counts, within its room,
  // (with the node's rule) all its blocks' held ancestors too, and no more downloads hold
  // blocks than the count; each main-chain block names the one below it. Drops still pending
  // are made first.
  std::string checkStore();
  // What one held block costs beyond its bytes: its record, its entries in the store's
  // indexes and in its download's, the allocator's share of each (measured by core-bench's
  // held-record count, with room to spare).
  static constexpr size_t kHeldBlockOverhead = 1024;
  // What one transaction kept with it costs beyond its bytes (its blob's record and allocation).
  static constexpr size_t kHeldTransactionOverhead = 128;
  // How long one slice of dropping held blocks holds the lock at most (besides one block's erase).
  static constexpr unsigned kDropSliceMicroseconds = 4000;

private:
  // A block kept beside the main chain: as it was received (a switch or a query parses it
  // again), with what walks over its branch need, so that holding it costs its bytes and a
  // fixed record.
  struct AlternativeBlock {
    Crypto::Hash id = {};
    Crypto::Hash parentId = {};
    uint32_t height = 0;
    uint64_t timestamp = 0;
    uint8_t majorVersion = 0;
    uint8_t minorVersion = 0;
    uint64_t difficulty = 0;
    uint64_t cumulativeDifficulty = 0;
    size_t blockSize = 0;  // base transaction plus the listed transactions, as the size rule counts them
    size_t bytes = 0;      // what holding it costs in a download's room
    std::vector<uint64_t> downloads;  // the downloads holding it
    BinaryArray blob;
    // The listed transactions that came with it (or that it held on the main chain), so a
    // switch to its branch does not depend on the pool.
    std::vector<BinaryArray> transactionBlobs;
  };
  // A download's alternatives (by height, so that an end drops leaves first), what they take
  // of its room, and its room when it last took a block.
  struct Download {
    size_t bytes = 0;
    size_t room = 0;
    std::set<std::pair<uint32_t, Crypto::Hash>> blocks;
  };

  // What to tell observers once the lock is released.
  struct Notifications {
    std::vector<BlockchainMessage> messages;
    bool blockchainUpdated = false;
    bool poolUpdated = false;
    std::vector<NOTIFY_NEW_BLOCK_request> relayBlocks;
  };

  class LockedScope;

  // Everything below runs under m_mutex.
  // addBlockToChain guarded against storage failures. `carried`: the listed transactions that
  // came with the block (consumed).
  // `download`: the download the block belongs to (0: none).
  void addBlock(const Block& b, const Crypto::Hash& id, block_verification_context& bvc, bool relay,
                std::vector<TransactionEntry>* carried = nullptr, uint64_t download = 0);
  void addBlockToChain(const Block& b, const Crypto::Hash& id, block_verification_context& bvc, bool relay,
                       std::vector<TransactionEntry>* carried, uint64_t download);
  // A block with the transactions that came with it, parsed and matched against its list.
  bool intakeBlock(const BinaryArray& blockBlob, const std::vector<BinaryArray>& transactionBlobs,
                   block_verification_context& bvc, bool relayBlock, uint64_t download);
  void onStorageFailure(const std::string& what);
  // With `dryRun`, every rule is checked and nothing changes; `outputKeys` (when set) then
  // receives the keys of the outputs the block would add.
  bool pushMainBlock(const Block& b, const Crypto::Hash& id, std::string& error,
                     const std::vector<TransactionEntry>* carried = nullptr, bool dryRun = false,
                     std::vector<Crypto::PublicKey>* outputKeys = nullptr);
  // Not under m_mutex (each takes it for a dry run of the rules, releases it for the checks
  // and takes it again to keep the verdicts in m_ringVerdicts): the ring signatures a push
  // of `b` on the top (with the transactions that came with it), or the admission of `txs`
  // to the pool, would check, checked across the ring-check pool.
  void checkRingsAhead(const Block& b, const Crypto::Hash& id,
                       const std::vector<TransactionEntry>* carried = nullptr);
  // `admission`: transactions for the pool, listed only when the admission's cheap rules
  // (size against the current block limit, not known already) let them through; otherwise
  // the transactions of blocks handed in whole. Transactions judged ahead already are
  // skipped; the dry run takes the lock for about 2 ms of them at a time.
  void checkRingsAhead(const std::vector<TransactionEntry>& txs, bool admission);
  // `transactions`: whose checks the collector listed (RingCheckVerdicts::add).
  void checkRingsAcrossPool(RingCheckCollector& collector, bool stopAtFailure,
                            const std::vector<RingCheckVerdicts::CheckedTransaction>& transactions = {});
  // `download`: the download it belongs to (0: none).
  void addAlternativeBlock(const Block& b, const Crypto::Hash& id, uint32_t parentHeight,
                           uint64_t parentCumulativeDifficulty, block_verification_context& bvc,
                           std::vector<TransactionEntry>* carried, uint64_t download);
  // The rules a main-chain block at the alternative's height would pass that need no
  // transaction, cheap ones first (`b` and `carried`: the block and what came with it,
  // parsed); sets blockSize, bytes and the blobs.
  bool judgeAlternative(AlternativeBlock& alternative, const Block& b, const std::vector<TransactionEntry>& carried,
                        std::string& error) const;
  // `b` and `transactions` from `first` on, kept with it, held as received: sets the blobs
  // and bytes.
  static void holdAsReceived(AlternativeBlock& alternative, const Block& b,
                             const std::vector<TransactionEntry>& transactions, size_t first = 0);
  // The held block and its transactions parsed again (false: its bytes no longer parse, which
  // cannot happen for what the core stored).
  static bool parseHeld(const AlternativeBlock& alternative, Block& b, std::vector<TransactionEntry>& transactions);
  // The held block `id` when it counts: held, its branch rooted on the main chain within the
  // window and not doomed (nullptr: not held, or gone and waiting to be dropped).
  const AlternativeBlock* liveAlternative(const Crypto::Hash& id) const;
  // Adds to the store (its parent is on the main chain or held), without holders.
  void storeAlternative(AlternativeBlock&& alternative);
  // Out of the store and every download's room; its children stay (see forgetAlternativeSubtree).
  void eraseAlternative(const Crypto::Hash& id);
  // The block with all its descendants held: gone at once for every lookup, dropped in slices
  // once the lock is released (dropGoneSlice).
  void forgetAlternativeSubtree(const Crypto::Hash& id);
  // Holds a held block for `download`, with its held ancestors not held for it yet (its chain
  // passes through them): false, nothing changed, when that would pass the download's room
  // (with what the branch ending at that block earned by its work: `cumulativeDifficulty`)
  // or the count of downloads. `extraBytes`: a block about to be stored on `id`, charged too.
  // `room` receives the download's room for that branch.
  bool fitsDownload(const Crypto::Hash& parentId, size_t extraBytes, uint64_t cumulativeDifficulty,
                    uint64_t download, size_t& room) const;
  // The room of a download whose branch ends at a block of `cumulativeDifficulty` on `parentId`.
  size_t roomForBranch(const Crypto::Hash& parentId, uint64_t cumulativeDifficulty) const;
  void holdWithAncestors(const Crypto::Hash& id, uint64_t download, size_t room);
  // fitsDownload for a held block, then holdWithAncestors (false: `id` is not held, or no room).
  bool holdForDownloadLocked(const Crypto::Hash& id, uint64_t download);
  // Alternatives out of the window below the top are gone with their descendants (dropped
  // in slices once the lock is released).
  void boundAlternatives();
  // Not under m_mutex: runs `slice` under the lock until it returns false, letting a call
  // waiting for the lock in between (the mutex does not queue its waiters).
  void inSlices(const std::function<bool()>& slice);
  // Under m_mutex, one slice each (false: nothing left): drops a download's blocks highest
  // first (the download, shrinking, stays consistent in between); drops gone blocks, leaves
  // first.
  bool endDownloadSlice(uint64_t download);
  bool dropGoneSlice();
  // Under m_mutex: the next gone root to drop onto m_dropStack (false: none).
  bool seedGoneDrop();
  // Not under m_mutex: drops what is gone, in slices.
  void drainDrops();
  // Median block size of the branch ending at `parentId` (main chain or alternative).
  size_t medianOnBranch(const Crypto::Hash& parentId) const;
  // The largest transaction a block at the current median can hold.
  size_t maxTransactionSize() const;
  // After the main chain changed: drops what the node's bounds say is unminable or stale,
  // then the cheapest per byte while the pool is over its byte limit.
  void boundPool();
  void dropUnminableOrStale();
  // Transactions that came with a block not added to the main chain, judged as their own.
  void judgeAsLoose(std::vector<TransactionEntry>& carried);
  void switchToBranch(std::vector<AlternativeBlock>& branch, block_verification_context& bvc);
  // Block major version required at `height` on the branch ending at `parentId` (main
  // chain or alternative), from that branch's own upgrade votes.
  uint8_t majorVersionOnBranch(const Crypto::Hash& parentId, uint32_t height) const;
  uint64_t difficultyForChild(const Crypto::Hash& parentId, uint32_t parentHeight) const;
  bool checkProofOfWork(const Block& b, const Crypto::Hash& id, uint64_t difficulty,
                        std::string& error) const;
  // Against the future limit and the median of the last timestampCheckWindow blocks of the
  // branch ending at `parentId` (main chain or alternative) at `parentHeight`.
  bool checkTimestamp(const Block& b, const Crypto::Hash& parentId, uint32_t parentHeight,
                      std::string& error) const;
  bool addTransactionToPool(const Transaction& tx, const Crypto::Hash& id, size_t blobSize,
                            tx_verification_context& tvc, bool keptByBlock);
  void returnToPool(const BlockEntry& entry);
  // After a switch: pool transactions that came in on their own (not returned from a
  // detached block) and whose inputs do not hold on the new main chain are removed.
  void dropLooseTransactionsInvalidOnTheChain();
  bool findSharedHeight(const std::vector<Crypto::Hash>& remoteBlockIds, uint32_t& height) const;
  std::vector<Crypto::Hash> sparseChainFrom(const Crypto::Hash& startId) const;
  std::unique_ptr<IBlock> makeBlockView(uint32_t height) const;
  void deliver(Notifications& notes, const std::vector<ICoreObserver*>& observers,
               i_quorvel_protocol* protocol);

  const Currency& m_currency;
  Logging::LoggerRef m_logger;
  const CoreSettings m_settings;

  std::recursive_mutex m_mutex;
  size_t m_lockDepth = 0;   // guarded by m_mutex
  // Calls waiting for m_mutex, and times it was taken: a slice hands the lock on to a waiter.
  std::atomic<size_t> m_lockWaiters{0};
  std::atomic<uint64_t> m_lockTaken{0};
  Notifications m_pending;  // guarded by m_mutex
  std::unique_ptr<IBlockchainStorage> m_storage;
  Blockchain m_chain;                                                 // guarded by m_mutex
  CoreValidator m_validator;                                          // reads m_chain
  std::unique_ptr<RingCheckPool> m_ringCheckPool;                     // thread-safe
  // Ring signature verdicts found ahead; the validator takes its answers from here.
  RingCheckVerdicts m_ringVerdicts;  // guarded by m_mutex
  // Output keys prepared ahead (with a block's ring checks, or for the blocks of a peer's
  // answer); the chain takes them from here when their block is pushed, anything else is
  // prepared then. A preparation depends on the key alone, so an entry is never stale; the
  // map is emptied when it would pass kMembersAhead.
  static constexpr size_t kMembersAhead = 16384;
  std::unordered_map<Crypto::PublicKey, Crypto::RingMember> m_membersAhead;  // guarded by m_mutex
  // Under m_mutex: removes the keys m_membersAhead already holds.
  void dropKeysPreparedAhead(std::vector<Crypto::PublicKey>& keys) const;
  // Under m_mutex: keeps prepared members, emptying the map first when they would not fit.
  void keepMembersAhead(const std::vector<Crypto::PublicKey>& keys, const std::vector<Crypto::RingMember>& members);
  TransactionPool m_pool;                                             // guarded by m_mutex
  std::unordered_map<Crypto::Hash, AlternativeBlock> m_alternatives;  // guarded by m_mutex
  // The held children of each block (main chain or held), by its id: a switch, a keep and a
  // cut touch only the blocks they change.
  std::unordered_map<Crypto::Hash, std::unordered_set<Crypto::Hash>> m_alternativeChildren;  // guarded by m_mutex
  std::set<std::pair<uint32_t, Crypto::Hash>> m_alternativeHeights;  // guarded by m_mutex
  std::unordered_map<uint64_t, Download> m_downloads;                 // guarded by m_mutex
  // Held blocks gone but not dropped yet: the roots of subtrees forgotten, main blocks a
  // switch popped (their held children are gone), and the drop under way (a path from a
  // gone root down). Set: some held block may be gone (lookups then check).
  std::unordered_set<Crypto::Hash> m_doomed;              // guarded by m_mutex
  std::unordered_set<Crypto::Hash> m_poppedParents;       // guarded by m_mutex
  std::vector<Crypto::Hash> m_dropStack;                  // guarded by m_mutex
  bool m_dropsPending = false;                            // guarded by m_mutex
  uint64_t m_dropsRequested = 0;  // guarded by m_mutex; counts the changes that made blocks gone
  // Set during a slice (inSlices): erased records go here, freed once the lock is released.
  std::vector<std::unordered_map<Crypto::Hash, AlternativeBlock>::node_type>* m_sliceGraveyard = nullptr;  // guarded by m_mutex
  std::vector<ICoreObserver*> m_observers;                            // guarded by m_mutex
  // Queues are fed after m_mutex is released, under their own mutex.
  std::mutex m_queueMutex;
  IntrusiveList<MessageQueue<BlockchainMessage>> m_messageQueues;  // guarded by m_queueMutex
  i_quorvel_protocol* m_protocol = nullptr;                        // guarded by m_mutex
  bool m_storageFailed = false;                                    // guarded by m_mutex
  std::function<void(const std::string&)> m_storageFailureHandler;  // guarded by m_mutex

  // With the node's rules: blocks of branches a chain switch found invalid (the failing
  // block and the branch above it).
  std::unordered_set<Crypto::Hash> m_invalidBlocks;  // guarded by m_mutex
  std::deque<Crypto::Hash> m_invalidOrder;           // guarded by m_mutex, oldest first
  size_t m_failedSwitches = 0;                       // guarded by m_mutex
  void rememberInvalid(const Crypto::Hash& id);
  // Under m_mutex: true (the verdict set) when `b` or its parent is remembered invalid.
  bool refuseInvalidBranch(const Block& b, const Crypto::Hash& id, block_verification_context& bvc);

public:
  // Blocks remembered invalid at most, the oldest forgotten first: a window's branch five
  // times over, under 1 MB.
  static constexpr size_t kInvalidBlocksKept = 4096;
  // For tests of the core itself: ring checks the rules took from verdicts found ahead
  // (instead of checking them under the lock), blocks remembered invalid, chain switches
  // that failed.
  size_t ringVerdictsAnswered();
  size_t invalidBlocksKept();
  size_t failedSwitches();
};

}  // namespace Quorvel
