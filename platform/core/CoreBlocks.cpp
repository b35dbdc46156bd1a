// Block arrival, main-chain pushes with full validation, and block templates.
#include <algorithm>
#include <ctime>
#include <set>
#include <unordered_map>

#include "Common/Math.h"
#include "Common/StringTools.h"
#include "Hashing/Difficulty.h"
#include "chain/TransactionUtils.h"
#include "core/Core.h"
#include "core/CoreLock.h"

namespace Quorvel {

bool core::handle_incoming_block_blob(const BinaryArray& blockBlob, block_verification_context& bvc,
                                      bool control_miner, bool relay_block) {
  Block b;
  if (!fromBinaryArray(b, blockBlob)) {
    m_logger(Logging::DEBUGGING) << "Refused a block blob that does not parse";
    bvc.verificationFailed = true;
    return false;
  }
  return handle_incoming_block(b, bvc, control_miner, relay_block);
}

bool core::handle_incoming_block(const Block& b, block_verification_context& bvc, bool /*control_miner*/,
                                 bool relay_block) {
  Crypto::Hash id;
  if (!get_block_hash(b, id)) {
    bvc.verificationFailed = true;
    return false;
  }
  // The ring signatures first, outside the lock; the rules below then take the verdicts.
  checkRingsAhead(b, id);
  LockedScope lock(*this);
  UsingRingChecks using_(m_validator, m_ringVerdicts);
  addBlock(b, id, bvc, relay_block);
  return true;
}

bool core::handleIncomingBlockWithTransactions(const BinaryArray& blockBlob,
                                               const std::vector<BinaryArray>& transactionBlobs,
                                               block_verification_context& bvc, bool relayBlock) {
  return intakeBlock(blockBlob, transactionBlobs, bvc, relayBlock, 0);
}

bool core::handleDownloadedBlock(const BinaryArray& blockBlob, const std::vector<BinaryArray>& transactionBlobs,
                                 block_verification_context& bvc, uint64_t download) {
  return intakeBlock(blockBlob, transactionBlobs, bvc, false, download);
}

bool core::intakeBlock(const BinaryArray& blockBlob, const std::vector<BinaryArray>& transactionBlobs,
                       block_verification_context& bvc, bool relayBlock, uint64_t download) {
  Block b;
  Crypto::Hash id;
  if (!fromBinaryArray(b, blockBlob) || !get_block_hash(b, id)) {
    m_logger(Logging::DEBUGGING) << "Refused a block blob that does not parse";
    bvc.verificationFailed = true;
    return false;
  }
  // Parsed and matched against the list before the lock: only what the block lists.
  std::set<Crypto::Hash> listed(b.transactionHashes.begin(), b.transactionHashes.end());
  std::vector<TransactionEntry> carried;
  carried.reserve(transactionBlobs.size());
  for (const BinaryArray& blob : transactionBlobs) {
    TransactionEntry entry;
    Crypto::Hash prefixHash;
    if (!parseAndValidateTransactionFromBinaryArray(blob, entry.tx, entry.id, prefixHash) ||
        listed.erase(entry.id) == 0) {
      m_logger(Logging::DEBUGGING) << "Block " << Common::podToHex(id)
                                   << " refused: came with a transaction it does not list";
      bvc.verificationFailed = true;
      return false;
    }
    entry.blobSize = blob.size();
    carried.push_back(std::move(entry));
  }
  // The ring signatures first, outside the lock; the rules below then take the verdicts.
  checkRingsAhead(b, id, &carried);
  LockedScope lock(*this);
  UsingRingChecks using_(m_validator, m_ringVerdicts);
  addBlock(b, id, bvc, relayBlock, &carried, download);
  return true;
}

void core::addBlock(const Block& b, const Crypto::Hash& id, block_verification_context& bvc, bool relay,
                    std::vector<TransactionEntry>* carried, uint64_t download) {
  if (m_storageFailed) {
    return;  // no verdict: the block may well be valid, this node just cannot store it
  }
  try {
    addBlockToChain(b, id, bvc, relay, carried, download);
  } catch (const StorageError& e) {
    bvc = block_verification_context();
    onStorageFailure(e.what());
  }
}

void core::onStorageFailure(const std::string& what) {
  m_storageFailed = true;
  // A chain switch may have got part of the way: listeners re-read the chain.
  m_pending.blockchainUpdated = true;
  m_logger(Logging::ERROR, Logging::BRIGHT_RED)
      << "Storage failed: " << what << "; the chain stays as stored, " << m_chain.size()
      << " block(s); no more blocks are taken";
  if (m_storageFailureHandler) {
    m_storageFailureHandler(what);
  }
}

void core::setStorageFailureHandler(std::function<void(const std::string&)> handler) {
  LockedScope lock(*this);
  m_storageFailureHandler = std::move(handler);
}

bool core::storageFailed() {
  LockedScope lock(*this);
  return m_storageFailed;
}

void core::addBlockToChain(const Block& b, const Crypto::Hash& id, block_verification_context& bvc,
                           bool relay, std::vector<TransactionEntry>* carried, uint64_t download) {
  std::vector<TransactionEntry> none;
  std::vector<TransactionEntry>& delivered = carried != nullptr ? *carried : none;
  uint32_t height;
  if (m_chain.findBlock(id, height)) {
    bvc.alreadyExists = true;
    return;
  }
  if (liveAlternative(id) != nullptr) {
    bvc.alreadyExists = true;
    // Held for another download: this one's next blocks need it as their parent too.
    if (download != 0 && !holdForDownloadLocked(id, download)) {
      bvc.notKept = true;
    }
    return;
  }
  if (m_chain.empty()) {
    bvc.markedAsOrphaned = true;
    return;
  }
  // A branch a switch found invalid is refused at once, however often it is offered.
  if (m_settings.alternativesOnlyForDownloads && refuseInvalidBranch(b, id, bvc)) {
    return;
  }

  if (b.parentBlockHash == m_chain.topId()) {
    std::string error;
    if (!pushMainBlock(b, id, error, &delivered)) {
      // What came with a refused block is dropped with it.
      m_logger(Logging::DEBUGGING) << "Block " << Common::podToHex(id) << " refused: " << error;
      bvc.verificationFailed = true;
      return;
    }
    boundPool();
    boundAlternatives();
    bvc.addedToMainChain = true;
    m_pending.messages.emplace_back(NewBlockMessage(id));
    m_pending.blockchainUpdated = true;
    if (relay) {
      NOTIFY_NEW_BLOCK_request request;
      request.b.block = toBinaryArray(b);
      const BlockEntry& top = m_chain.top();
      for (size_t i = 1; i < top.transactions.size(); ++i) {
        request.b.txs.push_back(toBinaryArray(top.transactions[i].tx));
      }
      request.current_blockchain_height = m_chain.size();
      m_pending.relayBlocks.push_back(std::move(request));
    }
    return;
  }

  uint32_t parentHeight;
  if (m_chain.findBlock(b.parentBlockHash, parentHeight)) {
    addAlternativeBlock(b, id, parentHeight, m_chain.at(parentHeight).cumulativeDifficulty, bvc, &delivered,
                        download);
    return;
  }
  const AlternativeBlock* parent = liveAlternative(b.parentBlockHash);
  if (parent != nullptr) {
    addAlternativeBlock(b, id, parent->height, parent->cumulativeDifficulty, bvc, &delivered, download);
    return;
  }
  bvc.markedAsOrphaned = true;
  judgeAsLoose(delivered);
}

bool core::pushMainBlock(const Block& b, const Crypto::Hash& id, std::string& error,
                         const std::vector<TransactionEntry>* carried, bool dryRun,
                         std::vector<Crypto::PublicKey>* outputKeys) {
  const uint32_t height = m_chain.size();
  const BlockEntry& parent = m_chain.top();
  if (b.parentBlockHash != parent.id) {
    error = "parent is not the top block";
    return false;
  }
  if (!m_validator.checkBlockVersion(b, height, error) || !checkTimestamp(b, parent.id, height - 1, error)) {
    return false;
  }
  const uint64_t difficulty = difficultyForChild(parent.id, height - 1);
  if (!checkProofOfWork(b, id, difficulty, error)) {
    return false;
  }
  uint64_t baseOutputs = 0;
  if (!m_validator.checkBaseTransaction(b, height, baseOutputs, error)) {
    return false;
  }

  BlockEntry entry;
  entry.block = b;
  entry.id = id;
  TransactionEntry base;
  base.tx = b.baseTransaction;
  if (!getObjectHash(base.tx, base.id, base.blobSize)) {
    error = "base transaction cannot be encoded";
    return false;
  }
  entry.transactions.push_back(std::move(base));

  // The listed transactions, those that came with the block or else from the pool. Every
  // rule that needs no signature check (presence, versions, sizes, spends, ring members)
  // is checked for all of them first; then their signatures, in order: spends of earlier
  // transactions of this block count as spent.
  std::unordered_map<Crypto::Hash, const TransactionEntry*> came;
  if (carried != nullptr) {
    for (const TransactionEntry& txEntry : *carried) {
      came.emplace(txEntry.id, &txEntry);
    }
  }
  CoreValidator::BlockSpends cheapSpends;
  std::set<Crypto::Hash> listed;
  uint64_t fees = 0;
  size_t blockSize = entry.transactions[0].blobSize;
  const uint8_t maxTxVersion = CoreValidator::maxTransactionVersion(b.majorVersion);
  for (const Crypto::Hash& txId : b.transactionHashes) {
    if (!listed.insert(txId).second) {
      error = "transaction listed twice";
      return false;
    }
    TransactionEntry txEntry;
    auto delivered = came.find(txId);
    if (delivered != came.end()) {
      txEntry = *delivered->second;
    } else {
      const TransactionPool::Entry* poolEntry = m_pool.find(txId);
      if (poolEntry == nullptr) {
        error = "listed transaction " + Common::podToHex(txId) + " is not in the pool";
        return false;
      }
      txEntry.tx = poolEntry->tx;
      txEntry.id = txId;
      txEntry.blobSize = poolEntry->blobSize;
    }
    const Transaction& tx = txEntry.tx;
    if (tx.version > maxTxVersion) {
      error = "transaction version " + std::to_string(tx.version) + " not allowed in a version " +
              std::to_string(b.majorVersion) + " block";
      return false;
    }
    uint64_t fee = 0;
    if (!m_validator.checkTransactionSemantics(tx, fee, error) ||
        !m_validator.checkInputsBeforeSignatures(tx, height, true, &cheapSpends, error)) {
      return false;
    }
    for (const auto& input : tx.inputs) {
      if (const auto* key = boost::get<KeyInput>(&input)) {
        cheapSpends.keyImages.insert(key->spentKeyImage);
      } else if (const auto* multisig = boost::get<MultisignatureInput>(&input)) {
        cheapSpends.multisignatures.insert({multisig->amount, multisig->outputIndex});
      }
    }
    if (fee > UINT64_MAX - fees) {
      error = "fees overflow";
      return false;
    }
    fees += fee;
    blockSize += txEntry.blobSize;
    entry.transactions.push_back(std::move(txEntry));
  }

  // Exactly the reward for this size, median and coin total, plus the fees.
  const size_t median = m_chain.medianBlockSize(m_currency.blockRewardWindow());
  uint64_t reward = 0;
  int64_t emissionChange = 0;
  if (!m_currency.getBlockReward(median, blockSize, parent.generatedCoins, fees, height, reward,
                                 emissionChange)) {
    error = "block too big (" + std::to_string(blockSize) + " bytes, median " + std::to_string(median) + ")";
    return false;
  }
  if (baseOutputs != reward) {
    error = "base transaction pays " + std::to_string(baseOutputs) + ", reward is " + std::to_string(reward);
    return false;
  }
  CoreValidator::BlockSpends spends;
  for (size_t i = 1; i < entry.transactions.size(); ++i) {
    const Transaction& tx = entry.transactions[i].tx;
    const Crypto::Hash prefixHash = getObjectHash(static_cast<const TransactionPrefix&>(tx));
    if (!m_validator.checkTransactionInputs(tx, prefixHash, height, true, &spends, error)) {
      return false;
    }
  }

  if (dryRun) {
    if (outputKeys != nullptr) {
      for (const TransactionEntry& txEntry : entry.transactions) {
        for (const TransactionOutput& out : txEntry.tx.outputs) {
          if (const auto* key = boost::get<KeyOutput>(&out.target)) {
            outputKeys->push_back(key->key);
          }
        }
      }
    }
    return true;
  }
  entry.blockSize = blockSize;
  entry.difficulty = difficulty;
  entry.cumulativeDifficulty = parent.cumulativeDifficulty + difficulty;
  const uint64_t minted = reward - fees;
  entry.generatedCoins =
      minted > UINT64_MAX - parent.generatedCoins ? UINT64_MAX : parent.generatedCoins + minted;
  entry.generatedTransactions = parent.generatedTransactions + entry.transactions.size();
  // Stored before the pool lets go of its transactions: a storage failure leaves both as they were.
  m_chain.push(std::move(entry));
  for (const Crypto::Hash& txId : b.transactionHashes) {
    m_pool.remove(txId);
  }
  if (!b.transactionHashes.empty()) {
    m_pending.poolUpdated = true;
  }
  return true;
}

bool core::checkProofOfWork(const Block& b, const Crypto::Hash& id, uint64_t difficulty,
                            std::string& error) const {
  (void)b;
  // The block id stands as the proof-of-work hash; with a fixed difficulty of 1 every
  // hash meets it.
  if (!m_settings.fixedDifficulty && !check_hash(id, difficulty)) {
    error = "proof of work below difficulty " + std::to_string(difficulty);
    return false;
  }
  return true;
}

bool core::checkTimestamp(const Block& b, const Crypto::Hash& parentId, uint32_t parentHeight,
                          std::string& error) const {
  if (!m_settings.checkTimestamps) {
    return true;
  }
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  if (b.timestamp > now + m_currency.blockFutureTimeLimit()) {
    error = "timestamp too far in the future";
    return false;
  }
  const size_t window = m_currency.timestampCheckWindow();
  if (static_cast<size_t>(parentHeight) + 1 < window) {
    return true;
  }
  // The branch's own blocks (alternatives first, newest first), then the main chain below
  // its fork: an alternative is held to its own branch's median, as on the main chain.
  std::vector<uint64_t> timestamps;
  timestamps.reserve(window);
  Crypto::Hash cursor = parentId;
  uint32_t mainHeight = parentHeight;
  for (auto it = m_alternatives.find(cursor); it != m_alternatives.end() && timestamps.size() < window;
       it = m_alternatives.find(cursor)) {
    timestamps.push_back(it->second.timestamp);
    cursor = it->second.parentId;
    mainHeight = it->second.height - 1;
  }
  for (uint64_t h = mainHeight + 1; h-- > 0 && timestamps.size() < window;) {
    timestamps.push_back(m_chain.at(static_cast<uint32_t>(h)).block.timestamp);
  }
  if (b.timestamp < Common::medianValue(timestamps)) {
    error = "timestamp below the median of the last blocks of its branch";
    return false;
  }
  return true;
}

bool core::get_block_template(Block& b, const AccountPublicAddress& adr, uint64_t& difficulty,
                              uint32_t& height, const BinaryArray& extraNonce) {
  LockedScope lock(*this);
  if (m_chain.empty() || m_storageFailed) {
    return false;
  }
  height = m_chain.size();
  const BlockEntry& parent = m_chain.top();
  b = Block();
  b.majorVersion = m_chain.majorVersionForHeight(height);
  // Version-1 blocks vote for the upgrade.
  b.minorVersion = b.majorVersion == BLOCK_MAJOR_VERSION_1 ? 1 : BLOCK_MINOR_VERSION_0;
  b.parentBlockHash = parent.id;
  b.timestamp = std::max<uint64_t>(static_cast<uint64_t>(std::time(nullptr)), parent.block.timestamp);
  difficulty = difficultyForChild(parent.id, height - 1);

  // Pool transactions valid on top of the chain, in arrival order, within the size that
  // keeps the full reward. Conflicting ones (taken "kept by block") are skipped.
  const size_t median = m_chain.medianBlockSize(m_currency.blockRewardWindow());
  const size_t effectiveMedian = std::max(median, m_currency.blockGrantedFullRewardZone());
  const size_t sizeLimit = effectiveMedian > m_currency.minerTxBlobReservedSize()
                               ? effectiveMedian - m_currency.minerTxBlobReservedSize()
                               : 0;
  const uint8_t maxTxVersion = CoreValidator::maxTransactionVersion(b.majorVersion);
  CoreValidator::BlockSpends spends;
  size_t txsSize = 0;
  uint64_t fees = 0;
  for (const TransactionPool::Entry* entry : m_pool.entries()) {
    if (entry->tx.version > maxTxVersion || txsSize + entry->blobSize > sizeLimit) {
      continue;
    }
    std::string error;
    uint64_t fee = 0;
    const Crypto::Hash prefixHash = getObjectHash(static_cast<const TransactionPrefix&>(entry->tx));
    CoreValidator::BlockSpends trial = spends;
    if (!m_validator.checkTransactionSemantics(entry->tx, fee, error) || fee > UINT64_MAX - fees ||
        !m_validator.checkTransactionInputs(entry->tx, prefixHash, height, true, &trial, error)) {
      continue;
    }
    spends = std::move(trial);
    fees += fee;
    txsSize += entry->blobSize;
    b.transactionHashes.push_back(entry->id);
  }

  // The base transaction's own size counts in the block size; the reward does not change
  // below the median, so one construction with the reserved size suffices there, and the
  // loop settles the size otherwise.
  size_t estimate = txsSize + m_currency.minerTxBlobReservedSize();
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (!m_currency.constructMinerTx(height, median, parent.generatedCoins, estimate, fees, adr,
                                     b.baseTransaction, extraNonce, 11)) {
      return false;
    }
    const size_t actual = txsSize + getObjectBinarySize(b.baseTransaction);
    uint64_t reward = 0;
    int64_t emission = 0;
    if (m_currency.getBlockReward(median, actual, parent.generatedCoins, fees, height, reward, emission) &&
        reward == get_outs_money_amount(b.baseTransaction)) {
      return true;
    }
    estimate = actual;
  }
  m_logger(Logging::ERROR, Logging::BRIGHT_RED) << "Could not settle the miner transaction size";
  return false;
}

}  // namespace Quorvel
