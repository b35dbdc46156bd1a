// Ring signatures checked across the ring-check pool before the rules that need them run
// under the lock: a block's, and those of transactions arriving together.
#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "chain-records/ChainRecordHashing.h"
#include "core/Core.h"
#include "core/CoreLock.h"

namespace Quorvel {

void core::checkRingsAhead(const Block& b, const Crypto::Hash& id,
                           const std::vector<TransactionEntry>* carried) {
  if (m_ringCheckPool->threads() == 1 || b.transactionHashes.empty()) {
    return;
  }
  RingCheckCollector collector(&m_ringVerdicts);
  std::vector<Crypto::PublicKey> keys;
  bool offTop = false;
  {
    LockedScope lock(*this);
    uint32_t height;
    if (m_chain.empty() || m_chain.findBlock(id, height)) {
      return;
    }
    offTop = b.parentBlockHash != m_chain.topId();
    if (offTop && (m_invalidBlocks.count(id) != 0 || m_invalidBlocks.count(b.parentBlockHash) != 0)) {
      return;  // refused at once, with what came with it
    }
    if (!offTop) {
      // The other rules up to their first failure, each ring signature taken as valid:
      // the checks listed are those a serial push makes before it stops.
      UsingRingChecks using_(m_validator, collector);
      std::string error;
      pushMainBlock(b, id, error, carried, true, &keys);
      dropKeysPreparedAhead(keys);
    }
  }
  if (offTop) {
    // Off the top, what came with the block is judged on its own (lighter, or its branch
    // not held) or pushed by a switch (heavier): either way its rings are those an admission
    // checks against the main chain, as far as they name outputs below the fork; a switch
    // takes the verdicts whose data match and checks the rest.
    if (carried != nullptr) {
      checkRingsAhead(*carried, true);
    }
    return;
  }
  // The keys of the outputs the block adds are prepared beside its checks (after them: a
  // failing check leaves them undone, as the block will not be pushed).
  std::vector<Crypto::RingMember> members(keys.size());
  std::vector<int8_t> verdicts = m_ringCheckPool->run(collector.checks(), true, keys.size(), [&](size_t i) {
    Crypto::prepare_ring_member(keys[i], members[i]);
  });
  const bool allValid = std::find(verdicts.begin(), verdicts.end(), 0) == verdicts.end();
  LockedScope lock(*this);
  if (!collector.checks().empty()) {
    m_ringVerdicts.add(std::move(collector.checks()), verdicts);
  }
  if (allValid) {
    keepMembersAhead(keys, members);
  }
}

size_t core::ringVerdictsAnswered() {
  LockedScope lock(*this);
  return m_ringVerdicts.answered();
}

void core::dropKeysPreparedAhead(std::vector<Crypto::PublicKey>& keys) const {
  keys.erase(std::remove_if(keys.begin(), keys.end(),
                            [this](const Crypto::PublicKey& key) { return m_membersAhead.count(key) != 0; }),
             keys.end());
}

void core::keepMembersAhead(const std::vector<Crypto::PublicKey>& keys,
                            const std::vector<Crypto::RingMember>& members) {
  if (m_membersAhead.size() + keys.size() > kMembersAhead) {
    m_membersAhead.clear();
  }
  for (size_t i = 0; i < keys.size() && i < kMembersAhead; ++i) {
    m_membersAhead.emplace(keys[i], members[i]);
  }
}

void core::prepareBlocksAhead(const std::vector<Block>& blocks,
                              const std::vector<const BinaryArray*>& transactionBlobs) {
  if (m_ringCheckPool->threads() == 1) {
    return;
  }
  // Nothing here is validated yet, so a peer's answer can make us prepare keys in vain: at
  // most kMembersAhead of them, about what pushing its blocks would prepare anyway.
  std::vector<Crypto::PublicKey> keys;
  auto addOutputs = [&keys](const Transaction& tx) {
    for (const TransactionOutput& out : tx.outputs) {
      if (keys.size() < kMembersAhead) {
        if (const auto* key = boost::get<KeyOutput>(&out.target)) {
          keys.push_back(key->key);
        }
      }
    }
  };
  for (const Block& b : blocks) {
    addOutputs(b.baseTransaction);
  }
  for (const BinaryArray* blob : transactionBlobs) {
    Transaction tx;
    if (keys.size() < kMembersAhead && fromBinaryArray(tx, *blob)) {
      addOutputs(tx);
    }
  }
  {
    LockedScope lock(*this);
    dropKeysPreparedAhead(keys);
  }
  if (keys.empty()) {
    return;
  }
  std::vector<Crypto::RingMember> members(keys.size());
  m_ringCheckPool->forEach(keys.size(), [&](size_t i) { Crypto::prepare_ring_member(keys[i], members[i]); });
  LockedScope lock(*this);
  keepMembersAhead(keys, members);
}

void core::checkRingsAhead(const std::vector<TransactionEntry>& txs, bool admission) {
  if (m_ringCheckPool->threads() == 1 || txs.empty()) {
    return;
  }
  RingCheckCollector collector(&m_ringVerdicts);
  std::vector<RingCheckVerdicts::CheckedTransaction> listed;
  std::unordered_set<Crypto::Hash> seen;
  // The lock is taken for a slice of the transactions at a time, so one message holds it
  // for milliseconds whatever it carries; the chain may move in between, which the
  // verdicts do not depend on (they answer for the same data only).
  const auto slice = std::chrono::milliseconds(2);
  for (size_t next = 0; next < txs.size() && !collector.full();) {
    LockedScope lock(*this);
    const auto until = std::chrono::steady_clock::now() + slice;
    UsingRingChecks using_(m_validator, collector);
    const size_t maxSize = maxTransactionSize();
    while (next < txs.size() && !collector.full() && std::chrono::steady_clock::now() < until) {
      const TransactionEntry& entry = txs[next++];
      // Judged ahead already (a peer sending the same junk again): nothing to look up.
      if (m_ringVerdicts.knowsTransaction(entry.id)) {
        continue;
      }
      // What the admission would check against the chain as it is (inputs naming outputs
      // of the others are left to the admission itself), its cheap rules first: nothing is
      // listed for a transaction the admission refuses or takes without a check.
      uint32_t height;
      uint32_t index;
      if (admission && (entry.blobSize > maxSize || !seen.insert(entry.id).second || m_pool.has(entry.id) ||
                        m_chain.findTransaction(entry.id, height, index))) {
        continue;
      }
      std::string error;
      uint64_t fee = 0;
      if (!m_validator.checkTransactionSemantics(entry.tx, fee, error)) {
        continue;
      }
      const size_t before = collector.checks().size();
      const Crypto::Hash prefixHash = getObjectHash(static_cast<const TransactionPrefix&>(entry.tx));
      m_validator.checkTransactionInputs(entry.tx, prefixHash, m_chain.size(), false, nullptr, error);
      if (collector.checks().size() > before && !collector.full()) {
        listed.push_back({entry.id, collector.checks().size()});
      }
    }
  }
  // Transactions are judged one by one: a failing one does not make the others' checks moot.
  checkRingsAcrossPool(collector, false, listed);
}

void core::checkRingsAcrossPool(RingCheckCollector& collector, bool stopAtFailure,
                                const std::vector<RingCheckVerdicts::CheckedTransaction>& transactions) {
  if (collector.checks().empty()) {
    return;
  }
  std::vector<int8_t> verdicts = m_ringCheckPool->run(collector.checks(), stopAtFailure);
  LockedScope lock(*this);
  m_ringVerdicts.add(std::move(collector.checks()), verdicts, transactions);
}

}  // namespace Quorvel

namespace Quorvel {

void core::checkTransactionRingsAhead(const std::vector<BinaryArray>& txBlobs) {
  if (m_ringCheckPool->threads() == 1 || txBlobs.empty()) {
    return;
  }
  size_t maxSize = 0;
  {
    LockedScope lock(*this);
    maxSize = maxTransactionSize();
  }
  std::vector<TransactionEntry> txs;
  for (const BinaryArray& blob : txBlobs) {
    // One no block could hold is refused unparsed by the admission: not even parsed here.
    if (blob.size() > maxSize) {
      continue;
    }
    TransactionEntry entry;
    Crypto::Hash prefixHash;
    if (parseAndValidateTransactionFromBinaryArray(blob, entry.tx, entry.id, prefixHash)) {
      entry.blobSize = blob.size();
      txs.push_back(std::move(entry));
    }
  }
  checkRingsAhead(txs, true);
}

}  // namespace Quorvel
