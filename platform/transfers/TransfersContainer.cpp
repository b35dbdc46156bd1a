/*
 * Keeps an account's outputs in one map keyed by id; each transaction lists the ids it brought and
 * spent, and a spent output holds its spender's hash. Adding a transaction first matches its
 * inputs against the key image and multisignature indexes, then stores its own outputs and marks
 * the matched ones spent. Confirming fills in block data, and removal undoes these links before
 * erasing. Moving the height forward drains a queue of unlock heights and reports what became
 * spendable. Public calls lock the mutex and private helpers do not, so a helper must not call a
 * public method. Saving leaves the indexes out, because loading rebuilds them.
 */
#include "transfers/TransfersContainer.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "Common/StdInputStream.h"
#include "Common/StdOutputStream.h"
#include "transfers/StateCoding.h"

namespace Quorvel {

namespace {

// First byte of a saved state. load refuses any other value, so a change to the fields that save
// writes, or to their order, needs a new number here.
constexpr uint8_t STATE_VERSION = 1;

// An unconfirmed record carries a marker in its height field, so a comparison such as the one in
// detach needs this test first or it would take the marker for a block.
bool isConfirmed(uint32_t height) {
  return height != UNCONFIRMED_TRANSACTION_HEIGHT;
}

// A type other than the two listed maps to 0, and because matches tests the result with a bitwise
// AND, no combination of flags selects such an output.
uint32_t typeFlag(TransactionTypes::OutputType type) {
  switch (type) {
    case TransactionTypes::OutputType::Key:
      return ITransfersContainer::IncludeTypeKey;
    case TransactionTypes::OutputType::Multisignature:
      return ITransfersContainer::IncludeTypeMultisignature;
    default:
      return 0;
  }
}

}  // namespace

TransfersContainer::TransfersContainer(const Currency& currency, size_t spendableAge)
    : m_currency(currency), m_spendableAge(spendableAge) {}

// Needs m_mutex held, since it reads the current height. With a spendable age of 10, an output
// from block 100 fails the first test at height 109 and passes it at 110.
bool TransfersContainer::isUnlocked(const Output& output) const {
  // The sum is taken in 64 bits so that a height near the 32-bit limit does not wrap to a small
  // number and pass as old enough.
  if (!isConfirmed(output.blockHeight) ||
      uint64_t(output.blockHeight) + m_spendableAge > m_content.currentHeight) {
    return false;
  }
  // An unlock time of 0 passes here at once. With an allowed delta of 1, an unlock time of 150 is
  // reached at height 149; exactly MAX_UNLOCK_HEIGHT already counts as a timestamp.
  if (output.unlockTime < MAX_UNLOCK_HEIGHT) {
    return uint64_t(m_content.currentHeight) + m_currency.lockedTxAllowedDeltaBlocks() >= output.unlockTime;
  }
  // This branch follows the system clock, so the same output can turn from locked to unlocked
  // between two calls with no change of height.
  uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  return now + m_currency.lockedTxAllowedDeltaSeconds() >= output.unlockTime;
}

// Both tests must pass: flags need the bit for the output's type and also the bit for its present
// state, so a type bit with no state bit selects nothing. Callers hold m_mutex.
bool TransfersContainer::matches(const Output& output, uint32_t flags) const {
  if (output.spent || (flags & typeFlag(output.info.type)) == 0) {
    return false;
  }
  uint32_t state = isUnlocked(output) ? IncludeStateUnlocked : IncludeStateLocked;
  return (flags & state) != 0;
}

// Looks up each input in the index for its type and keeps the hits, skipping input types other
// than these two. The caller holds m_mutex, and the returned ids stay valid only while it does.
std::vector<std::pair<uint32_t, uint64_t>> TransfersContainer::findSpentOutputs(
    const ITransactionReader& tx) const {
  std::vector<std::pair<uint32_t, uint64_t>> spent;
  for (size_t i = 0; i < tx.getInputCount(); ++i) {
    auto type = tx.getInputType(i);
    const std::pair<const uint64_t, Output>* found = nullptr;
    if (type == TransactionTypes::InputType::Key) {
      KeyInput input;
      tx.getKeyInput(i, input);
      auto it = m_content.keyImages.find(input.spentKeyImage);
      if (it != m_content.keyImages.end()) {
        // The result of find is dereferenced without an end check, which relies on index entries
        // naming stored outputs. removeTransaction keeps that true by erasing an output's entries
        // before the output itself.
        found = &*m_content.outputs.find(it->second);
      }
    } else if (type == TransactionTypes::InputType::Multisignature) {
      MultisignatureInput input;
      tx.getMultisignatureInput(i, input);
      // Multisignature outputs enter this index on confirmation, when their global index is known,
      // so an input cannot match one that is still unconfirmed.
      auto it = m_content.multisignatureOutputs.find({input.amount, input.outputIndex});
      if (it != m_content.multisignatureOutputs.end()) {
        found = &*m_content.outputs.find(it->second);
      }
    }
    // An output that already has a spender is passed over, so the first recorded spender stays and
    // a second transaction using the same output gains no link to it.
    if (found != nullptr && !found->second.spent) {
      spent.emplace_back(static_cast<uint32_t>(i), found->first);
    }
  }
  return spent;
}

bool TransfersContainer::spendsAnyOutput(const ITransactionReader& tx) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return !findSpentOutputs(tx).empty();
}

bool TransfersContainer::hasTransaction(const Crypto::Hash& hash, bool* unconfirmed) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_content.transactions.find(hash);
  if (it == m_content.transactions.end()) {
    return false;
  }
  // Written only for a held transaction; when the result is false the caller's variable keeps its
  // old value.
  if (unconfirmed != nullptr) {
    *unconfirmed = !isConfirmed(it->second.info.blockHeight);
  }
  return true;
}

// Height at which an output unlocks by age and height-type unlock time; false when its
// unlock time is a timestamp (it is then not tracked for notifications).
static bool unlockHeightOf(uint32_t blockHeight, uint64_t unlockTime, size_t age, uint64_t delta,
                           uint64_t& height) {
  if (unlockTime >= TransfersContainer::MAX_UNLOCK_HEIGHT) {
    return false;
  }
  // Mirrors the height test in isUnlocked, solved for the height, and the two must change
  // together. The comparison stops the unsigned subtraction from wrapping when the unlock time is
  // below the delta.
  uint64_t byTime = unlockTime > delta ? unlockTime - delta : 0;
  // Both conditions must hold, so the later height counts: block 100 with age 10 gives 110, an
  // unlock time of 150 with delta 1 gives 149, and the result is 149.
  height = std::max<uint64_t>(uint64_t(blockHeight) + age, byTime);
  // The result becomes a 32-bit key of unlockHeights, so a height that does not fit is reported as
  // untracked instead of being cut short by the cast.
  return height <= UINT32_MAX;
}

// Takes the content as a parameter so that load can index a state it has not installed yet. The
// output must already carry its block height and global index, and content.currentHeight must be
// set.
void TransfersContainer::indexConfirmedOutput(Content& content, uint64_t id, const Output& output) const {
  if (output.info.type == TransactionTypes::OutputType::Multisignature) {
    content.multisignatureOutputs.emplace(std::make_pair(output.info.amount, output.info.globalIndex), id);
  }
  uint64_t height;
  // Only heights still ahead are queued. An output that is old enough when it arrives is already
  // spendable, so advanceHeight does not report it.
  if (unlockHeightOf(output.blockHeight, output.unlockTime, m_spendableAge,
                     m_currency.lockedTxAllowedDeltaBlocks(), height) &&
      height > content.currentHeight) {
    content.unlockHeights.emplace(static_cast<uint32_t>(height), id);
  }
}

// Both refusals come before the first change to the content and before messages is moved from, so
// on false the caller still has its messages.
bool TransfersContainer::addTransaction(const TransactionBlockInfo& block, const ITransactionReader& tx,
                                        const std::vector<TransactionOutputInformationIn>& transfers,
                                        std::vector<std::string>&& messages) {
  Crypto::Hash hash = tx.getTransactionHash();
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_content.transactions.count(hash) != 0) {
    return false;
  }
  // Runs before this transaction's own outputs are stored, so its inputs can match only outputs of
  // earlier additions.
  auto spent = findSpentOutputs(tx);
  if (transfers.empty() && spent.empty()) {
    return false;
  }

  Transaction record;
  TransactionInformation& info = record.info;
  info.transactionHash = hash;
  info.publicKey = tx.getTransactionPublicKey();
  info.blockHeight = block.blockHeight;
  info.timestamp = isConfirmed(block.blockHeight) ? block.blockTimestamp : 0;
  info.unlockTime = tx.getUnlockTime();
  info.extra = tx.getFullExtra();
  if (!tx.getPaymentId(info.paymentId)) {
    info.paymentId = Crypto::Hash();
  }
  info.messages = std::move(messages);
  record.indexInBlock = block.indexInBlock;

  for (const auto& transfer : transfers) {
    uint64_t id = m_content.nextOutputId++;
    Output output;
    output.info = transfer;
    output.info.outputTxHash = hash;
    output.info.outputTxPublicKey = info.publicKey;
    // An unconfirmed transaction has no place in the chain yet, so whatever index the caller
    // supplied is replaced by the marker until markTransactionConfirmed sets the real one.
    if (!isConfirmed(block.blockHeight)) {
      output.info.globalIndex = UNCONFIRMED_GLOBAL_OUTPUT_INDEX;
    }
    output.blockHeight = block.blockHeight;
    output.unlockTime = info.unlockTime;
    info.totalAmountOut += transfer.amount;
    auto& stored = m_content.outputs.emplace(id, output).first->second;
    // A repeated key image (a reused output key) keeps the first output as the one it spends.
    m_content.keyImages.emplace(transfer.outputKeyImage, id);
    // For an unconfirmed transaction this step waits for markTransactionConfirmed, because both
    // the multisignature key and the unlock height depend on the block.
    if (isConfirmed(block.blockHeight)) {
      indexConfirmedOutput(m_content, id, stored);
    }
    record.outputs.push_back(id);
  }
  // Links both sides: the output learns its spender and the record learns the output's id, which
  // removeTransaction needs to undo the spend. Spending a held 70 and bringing back 30 leaves
  // totalAmountIn at 70 and totalAmountOut at 30.
  for (const auto& entry : spent) {
    Output& output = m_content.outputs.at(entry.second);
    output.spent = true;
    output.spendingTransaction = hash;
    output.inputInTransaction = entry.first;
    info.totalAmountIn += output.info.amount;
    record.spentOutputs.push_back(entry.second);
  }
  m_content.transactions.emplace(hash, std::move(record));
  return true;
}

// Changes the stored record in place, so ids, spent marks and totals survive confirmation. Both
// exceptions are thrown before the first write, leaving the transaction unconfirmed.
bool TransfersContainer::markTransactionConfirmed(const TransactionBlockInfo& block, const Crypto::Hash& hash,
                                                  const std::vector<uint32_t>& globalIndices) {
  if (!isConfirmed(block.blockHeight)) {
    throw std::invalid_argument("markTransactionConfirmed: the block height marks no block");
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_content.transactions.find(hash);
  if (it == m_content.transactions.end() || isConfirmed(it->second.info.blockHeight)) {
    return false;
  }
  Transaction& record = it->second;
  if (globalIndices.size() != record.outputs.size()) {
    throw std::invalid_argument("markTransactionConfirmed: one global index per output expected");
  }
  record.info.blockHeight = block.blockHeight;
  record.info.timestamp = block.blockTimestamp;
  record.indexInBlock = block.indexInBlock;
  // record.outputs has the order in which addTransaction received the transfers, and globalIndices
  // is matched to it by position. The height and index must be set before indexing, which builds
  // its keys from them. Spent outputs are indexed as well.
  for (size_t i = 0; i < record.outputs.size(); ++i) {
    Output& output = m_content.outputs.at(record.outputs[i]);
    output.blockHeight = block.blockHeight;
    output.info.globalIndex = globalIndices[i];
    indexConfirmedOutput(m_content, record.outputs[i], output);
  }
  return true;
}

// Undoes what addTransaction and indexConfirmedOutput did, for a confirmed or an unconfirmed
// transaction. The caller holds m_mutex and passes a valid iterator, which is invalid afterwards.
void TransfersContainer::removeTransaction(std::unordered_map<Crypto::Hash, Transaction>::iterator it) {
  Transaction& record = it->second;
  // Frees the outputs this transaction spent, so they count in balances again and another
  // transaction can be matched to them.
  for (uint64_t id : record.spentOutputs) {
    auto output = m_content.outputs.find(id);
    if (output != m_content.outputs.end()) {
      output->second.spent = false;
      output->second.spendingTransaction = Crypto::Hash();
    }
  }
  for (uint64_t id : record.outputs) {
    auto found = m_content.outputs.find(id);
    if (found == m_content.outputs.end()) {
      continue;
    }
    Output& output = found->second;
    if (output.spent) {
      // Its spender stays (it is unconfirmed or in a later removal); it no longer spends this.
      auto spender = m_content.transactions.find(output.spendingTransaction);
      if (spender != m_content.transactions.end()) {
        // Without this the spender would list an id that no longer exists, and the at() call in
        // getTransactionInputs would throw. The total follows: a spender of 50 and 20 shows 70
        // before and 20 after the output of 50 goes.
        auto& ids = spender->second.spentOutputs;
        ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
        spender->second.info.totalAmountIn -= output.info.amount;
      }
    }
    auto image = m_content.keyImages.find(output.info.outputKeyImage);
    // With a repeated key image the entry may belong to another output, so it is erased only when
    // it names this id.
    if (image != m_content.keyImages.end() && image->second == id) {
      m_content.keyImages.erase(image);
    }
    auto msig = m_content.multisignatureOutputs.find({output.info.amount, output.info.globalIndex});
    if (msig != m_content.multisignatureOutputs.end() && msig->second == id) {
      m_content.multisignatureOutputs.erase(msig);
    }
    // Recomputes the height under which the output was queued. Several outputs can share it, so
    // the entry is picked by id; there is none if the output was unconfirmed or the height has
    // been passed.
    uint64_t unlockHeight;
    if (unlockHeightOf(output.blockHeight, output.unlockTime, m_spendableAge,
                       m_currency.lockedTxAllowedDeltaBlocks(), unlockHeight)) {
      auto range = m_content.unlockHeights.equal_range(static_cast<uint32_t>(unlockHeight));
      for (auto u = range.first; u != range.second; ++u) {
        if (u->second == id) {
          m_content.unlockHeights.erase(u);
          break;
        }
      }
    }
    m_content.outputs.erase(found);
  }
  // Comes last because record is a reference into this entry.
  m_content.transactions.erase(it);
}

bool TransfersContainer::deleteUnconfirmedTransaction(const Crypto::Hash& hash) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_content.transactions.find(hash);
  if (it == m_content.transactions.end() || isConfirmed(it->second.info.blockHeight)) {
    return false;
  }
  removeTransaction(it);
  return true;
}

std::vector<Crypto::Hash> TransfersContainer::detach(uint32_t height) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::pair<std::pair<uint32_t, uint32_t>, Crypto::Hash>> doomed;
  // Hashes are collected first because removeTransaction erases from the map being walked, which
  // would invalidate the loop's iterator.
  for (const auto& entry : m_content.transactions) {
    const Transaction& record = entry.second;
    if (isConfirmed(record.info.blockHeight) && record.info.blockHeight >= height) {
      doomed.push_back({{record.info.blockHeight, record.indexInBlock}, entry.first});
    }
  }
  // Newest first: a spender goes before what it spent.
  std::sort(doomed.begin(), doomed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Crypto::Hash> removed;
  for (const auto& entry : doomed) {
    removeTransaction(m_content.transactions.find(entry.second));
    removed.push_back(entry.second);
  }
  // Detaching at 120 from a current height of 125 leaves 119, while a current height already below
  // 120 stays. Height 0 is handled apart because 0 - 1 would wrap to the largest value.
  if (height > 0 && m_content.currentHeight >= height) {
    m_content.currentHeight = height - 1;
  } else if (height == 0) {
    m_content.currentHeight = 0;
  }
  return removed;
}

// Repeating the current height is allowed. The new height must be stored before the loop, since
// isUnlocked reads it.
std::vector<TransactionOutputInformation> TransfersContainer::advanceHeight(uint32_t height) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (height < m_content.currentHeight) {
    throw std::invalid_argument("advanceHeight: height " + std::to_string(height) + " is below the current " +
                                std::to_string(m_content.currentHeight));
  }
  m_content.currentHeight = height;
  std::vector<TransactionOutputInformation> unlocked;
  // upper_bound includes the new height itself: with entries at 109, 110 and 111, moving to 110
  // handles the first two.
  auto end = m_content.unlockHeights.upper_bound(height);
  for (auto it = m_content.unlockHeights.begin(); it != end; ++it) {
    auto output = m_content.outputs.find(it->second);
    // The queue also holds outputs spent since they were indexed, and those are not reported.
    if (output != m_content.outputs.end() && !output->second.spent && isUnlocked(output->second)) {
      unlocked.push_back(output->second.info);
    }
  }
  // Handled entries are dropped, reported or not, so a later call does not go through them again.
  m_content.unlockHeights.erase(m_content.unlockHeights.begin(), end);
  return unlocked;
}

uint32_t TransfersContainer::currentHeight() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_content.currentHeight;
}

// Appends to both lists without clearing them. Locked outputs are included, as are unconfirmed key
// outputs, because a key image is known before confirmation; a multisignature output needs its
// global index first.
void TransfersContainer::listSpendableIds(std::vector<Crypto::KeyImage>& keyImages,
                                          std::vector<std::pair<uint64_t, uint32_t>>& multisignature) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& entry : m_content.outputs) {
    const Output& output = entry.second;
    if (output.spent) {
      continue;
    }
    if (output.info.type == TransactionTypes::OutputType::Key) {
      keyImages.push_back(output.info.outputKeyImage);
    } else if (isConfirmed(output.blockHeight)) {
      multisignature.emplace_back(output.info.amount, output.info.globalIndex);
    }
  }
}

// Counts spent outputs too, since they stay stored until the transaction that brought them is
// removed.
size_t TransfersContainer::transfersCount() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_content.outputs.size();
}

size_t TransfersContainer::transactionsCount() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_content.transactions.size();
}

// Walks the outputs on each call instead of keeping a running sum, because an output with a
// timestamp can unlock without any call to the container.
uint64_t TransfersContainer::balance(uint32_t flags) {
  std::lock_guard<std::mutex> lock(m_mutex);
  uint64_t sum = 0;
  for (const auto& entry : m_content.outputs) {
    if (matches(entry.second, flags)) {
      sum += entry.second.info.amount;
    }
  }
  return sum;
}

void TransfersContainer::listOutputs(std::vector<TransactionOutputInformation>& outputs, uint32_t flags) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& entry : m_content.outputs) {
    if (matches(entry.second, flags)) {
      outputs.push_back(entry.second.info);
    }
  }
}

bool TransfersContainer::getTransactionInformation(const Crypto::Hash& transactionHash,
                                                   TransactionInformation& info, int64_t* balance) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_content.transactions.find(transactionHash);
  if (it == m_content.transactions.end()) {
    return false;
  }
  info = it->second.info;
  // Each total is made signed before subtracting, so a net spend comes out negative: 30 out and 70
  // in gives -40.
  if (balance != nullptr) {
    *balance = static_cast<int64_t>(info.totalAmountOut) - static_cast<int64_t>(info.totalAmountIn);
  }
  return true;
}

// An unknown hash gives an empty list, and so does a held transaction whose outputs are spent or
// not selected by the flags.
std::vector<TransactionOutputInformation> TransfersContainer::getTransactionOutputs(
    const Crypto::Hash& transactionHash, uint32_t flags) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<TransactionOutputInformation> result;
  auto it = m_content.transactions.find(transactionHash);
  if (it != m_content.transactions.end()) {
    for (uint64_t id : it->second.outputs) {
      const Output& output = m_content.outputs.at(id);
      if (matches(output, flags)) {
        result.push_back(output.info);
      }
    }
  }
  return result;
}

// Returns the account's outputs that the transaction spends, not its full input list; inputs that
// matched nothing held here were not recorded.
std::vector<TransactionOutputInformation> TransfersContainer::getTransactionInputs(
    const Crypto::Hash& transactionHash) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<TransactionOutputInformation> result;
  auto it = m_content.transactions.find(transactionHash);
  if (it != m_content.transactions.end()) {
    for (uint64_t id : it->second.spentOutputs) {
      result.push_back(m_content.outputs.at(id).info);
    }
  }
  return result;
}

void TransfersContainer::listUnconfirmedHashes(std::vector<Crypto::Hash>& hashes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& entry : m_content.transactions) {
    if (!isConfirmed(entry.second.info.blockHeight)) {
      hashes.push_back(entry.first);
    }
  }
}

std::vector<TransactionSpentOutputInformation> TransfersContainer::getSpentOutputs() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<TransactionSpentOutputInformation> result;
  for (const auto& entry : m_content.outputs) {
    const Output& output = entry.second;
    if (!output.spent) {
      continue;
    }
    TransactionSpentOutputInformation info;
    // Copies just the fields common to both types; the key image and the details of the spend are
    // filled in separately below.
    static_cast<TransactionOutputInformation&>(info) = output.info;
    info.keyImage = output.info.outputKeyImage;
    info.spendingTransactionHash = output.spendingTransaction;
    info.inputInTransaction = output.inputInTransaction;
    // Height and time come from the spender's record, not from the output, whose own blockHeight
    // tells when it was received. An unconfirmed spender gives the marker height and a timestamp
    // of 0.
    auto spender = m_content.transactions.find(output.spendingTransaction);
    if (spender != m_content.transactions.end()) {
      info.spendingBlockHeight = spender->second.info.blockHeight;
      info.timestamp = spender->second.info.timestamp;
    }
    result.push_back(info);
  }
  return result;
}

// load reads these fields back in exactly this order with matching encodings, so the two must
// change together. The mutex is held throughout, so the outputs and transactions written belong to
// one moment.
void TransfersContainer::save(std::ostream& stream) const {
  using namespace StateCoding;
  Common::StdOutputStream out(stream);
  std::lock_guard<std::mutex> lock(m_mutex);
  writePod(out, STATE_VERSION);
  writeNumber(out, m_content.currentHeight);
  writeNumber(out, m_content.nextOutputId);
  writeNumber(out, m_content.outputs.size());
  for (const auto& entry : m_content.outputs) {
    const Output& output = entry.second;
    writeNumber(out, entry.first);
    writePod(out, static_cast<uint8_t>(output.info.type));
    writeNumber(out, output.info.amount);
    writeNumber(out, output.info.globalIndex);
    writeNumber(out, output.info.positionInTransaction);
    writePod(out, output.info.outputTxHash);
    writePod(out, output.info.outputTxPublicKey);
    // The type byte written earlier tells load which of the two field sets follows.
    if (output.info.type == TransactionTypes::OutputType::Multisignature) {
      writeNumber(out, output.info.requiredSignatureCount);
      writeNumber(out, output.info.term);
    } else {
      writePod(out, output.info.outputPublicKey);
    }
    writePod(out, output.info.outputKeyImage);
    writeNumber(out, output.blockHeight);
    writeNumber(out, output.unlockTime);
    writePod(out, static_cast<uint8_t>(output.spent ? 1 : 0));
    writePod(out, output.spendingTransaction);
    writeNumber(out, output.inputInTransaction);
  }
  writeNumber(out, m_content.transactions.size());
  for (const auto& entry : m_content.transactions) {
    const Transaction& record = entry.second;
    const TransactionInformation& info = record.info;
    writePod(out, info.transactionHash);
    writePod(out, info.publicKey);
    writeNumber(out, info.blockHeight);
    writeNumber(out, info.timestamp);
    writeNumber(out, info.unlockTime);
    writeNumber(out, info.totalAmountIn);
    writeNumber(out, info.totalAmountOut);
    writeBytes(out, info.extra);
    writePod(out, info.paymentId);
    writeNumber(out, info.messages.size());
    for (const auto& message : info.messages) {
      writeString(out, message);
    }
    writeNumber(out, record.indexInBlock);
    writeNumber(out, record.outputs.size());
    for (uint64_t id : record.outputs) {
      writeNumber(out, id);
    }
    writeNumber(out, record.spentOutputs.size());
    for (uint64_t id : record.spentOutputs) {
      writeNumber(out, id);
    }
  }
}

// Builds and checks a separate Content, so an exception at any point up to the final assignment
// leaves the current state as it was.
void TransfersContainer::load(std::istream& stream) {
  using namespace StateCoding;
  Common::StdInputStream in(stream);
  auto fail = [](const char* what) { throw std::runtime_error(std::string("transfers state: ") + what); };
  if (readPod<uint8_t>(in) != STATE_VERSION) {
    fail("unknown version");
  }
  Content content;
  // Read ahead of the outputs because indexConfirmedOutput later compares unlock heights with it.
  content.currentHeight = readNumber32(in);
  content.nextOutputId = readNumber(in);
  for (uint64_t n = readCount(in); n > 0; --n) {
    uint64_t id = readNumber(in);
    // addTransaction hands out nextOutputId as the next id, so a stored id at or above it could
    // collide later. With a saved value of 5, ids 0 to 4 are accepted, each once.
    if (id >= content.nextOutputId || content.outputs.count(id) != 0) {
      fail("bad output id");
    }
    Output output;
    auto type = readPod<uint8_t>(in);
    if (type != uint8_t(TransactionTypes::OutputType::Key) &&
        type != uint8_t(TransactionTypes::OutputType::Multisignature)) {
      fail("bad output type");
    }
    output.info.type = static_cast<TransactionTypes::OutputType>(type);
    output.info.amount = readNumber(in);
    output.info.globalIndex = readNumber32(in);
    output.info.positionInTransaction = readNumber32(in);
    output.info.outputTxHash = readPod<Crypto::Hash>(in);
    output.info.outputTxPublicKey = readPod<Crypto::PublicKey>(in);
    if (output.info.type == TransactionTypes::OutputType::Multisignature) {
      output.info.requiredSignatureCount = readNumber32(in);
      output.info.term = readNumber32(in);
    } else {
      output.info.outputPublicKey = readPod<Crypto::PublicKey>(in);
    }
    output.info.outputKeyImage = readPod<Crypto::KeyImage>(in);
    output.blockHeight = readNumber32(in);
    output.unlockTime = readNumber(in);
    output.spent = readPod<uint8_t>(in) != 0;
    output.spendingTransaction = readPod<Crypto::Hash>(in);
    output.inputInTransaction = readNumber32(in);
    content.outputs.emplace(id, output);
  }
  for (uint64_t n = readCount(in); n > 0; --n) {
    Transaction record;
    TransactionInformation& info = record.info;
    info.transactionHash = readPod<Crypto::Hash>(in);
    info.publicKey = readPod<Crypto::PublicKey>(in);
    info.blockHeight = readNumber32(in);
    info.timestamp = readNumber(in);
    info.unlockTime = readNumber(in);
    info.totalAmountIn = readNumber(in);
    info.totalAmountOut = readNumber(in);
    info.extra = readBytes(in);
    info.paymentId = readPod<Crypto::Hash>(in);
    for (uint64_t m = readCount(in); m > 0; --m) {
      info.messages.push_back(readString(in));
    }
    record.indexInBlock = readNumber32(in);
    for (int list = 0; list < 2; ++list) {
      auto& ids = list == 0 ? record.outputs : record.spentOutputs;
      for (uint64_t m = readCount(in); m > 0; --m) {
        uint64_t id = readNumber(in);
        // Outputs are read before transactions so that this check can work; getTransactionOutputs
        // and getTransactionInputs rely on listed ids existing.
        if (content.outputs.count(id) == 0) {
          fail("transaction names an unknown output");
        }
        ids.push_back(id);
      }
    }
    if (!content.transactions.emplace(info.transactionHash, std::move(record)).second) {
      fail("repeated transaction");
    }
  }

  // Runs after both lists are read, since a spent output must name a loaded transaction. The map
  // is walked in ascending id, so emplace gives a repeated key image to the lowest id, as
  // addTransaction does.
  for (const auto& entry : content.outputs) {
    const Output& output = entry.second;
    if (output.spent && content.transactions.count(output.spendingTransaction) == 0) {
      fail("output spent by an unknown transaction");
    }
    content.keyImages.emplace(output.info.outputKeyImage, entry.first);
    if (isConfirmed(output.blockHeight)) {
      indexConfirmedOutput(content, entry.first, output);
    }
  }
  // The lock is needed only for the replacement, so other calls go on using the old state while
  // the stream is parsed.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_content = std::move(content);
}

}  // namespace Quorvel
