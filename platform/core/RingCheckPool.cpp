/*
 * Gathers ring signature checks, runs them on several threads and keeps the verdicts for the
 * validation that follows. A collector copies the data of new checks in the order they come; the
 * pool turns such a list into verdicts, one per check at the same index; the verdict store takes
 * both lists and answers later checks of the same data. The digest of a check's data links the
 * stages: the collector skips by it what is already answered, and the store finds a record by it.
 * The pool's workers serve one batch at a time, whose counters change under m_mutex while the jobs
 * run unlocked.
 */
#include "core/RingCheckPool.h"

#include "crypto/FastHash.h"

#include <sched.h>

#include <algorithm>
#include <cstring>

namespace Quorvel {

// A given digest is taken as it is, so it must come from digestOf over these same arguments.
// `signatures` must hold ringSize entries.
RingCheck::RingCheck(const Crypto::Hash& prefixHash, const Crypto::KeyImage& image,
                     const Crypto::RingMember* const* ring, size_t ringSize, const Crypto::Signature* signatures,
                     const Crypto::Hash* knownDigest)
    : prefixHash(prefixHash),
      image(image),
      signatures(signatures, signatures + ringSize),
      digest(knownDigest != nullptr ? *knownDigest
                                    : RingCheckVerdicts::digestOf(prefixHash, image, ring, ringSize, signatures)) {
  members.reserve(ringSize);
  for (size_t i = 0; i < ringSize; ++i) {
    members.push_back(*ring[i]);
  }
}

Crypto::Hash RingCheckVerdicts::digestOf(const Crypto::Hash& prefixHash, const Crypto::KeyImage& image,
                                         const Crypto::RingMember* const* ring, size_t ringSize,
                                         const Crypto::Signature* signatures) {
  std::vector<uint8_t> data;
  data.reserve(sizeof(prefixHash) + sizeof(image) + ringSize * (sizeof(Crypto::PublicKey) + sizeof(Crypto::Signature)));
  auto append = [&data](const void* bytes, size_t size) {
    const uint8_t* begin = static_cast<const uint8_t*>(bytes);
    data.insert(data.end(), begin, begin + size);
  };
  append(&prefixHash, sizeof(prefixHash));
  append(&image, sizeof(image));
  for (size_t i = 0; i < ringSize; ++i) {
    append(&ring[i]->key, sizeof(ring[i]->key));
  }
  // The ring size needs no field of its own: every member adds the same number of bytes, so the
  // total length fixes it.
  append(signatures, ringSize * sizeof(Crypto::Signature));
  return Crypto::fastHash(data.data(), data.size());
}

bool RingCheckVerdicts::Kept::matches(const Crypto::Hash& otherPrefixHash, const Crypto::KeyImage& otherImage,
                                      const Crypto::RingMember* const* ring, size_t ringSize,
                                      const Crypto::Signature* otherSignatures) const {
  // The size is compared first, which keeps the loop below inside both stored vectors.
  if (ringSize != keys.size() || !(otherPrefixHash == prefixHash) || !(otherImage == image)) {
    return false;
  }
  for (size_t i = 0; i < ringSize; ++i) {
    if (!(ring[i]->key == keys[i]) || !(otherSignatures[i] == signatures[i])) {
      return false;
    }
  }
  return true;
}

bool RingCheck::run() const {
  std::vector<const Crypto::RingMember*> ring;
  ring.reserve(members.size());
  for (const auto& member : members) {
    ring.push_back(&member);
  }
  return Crypto::check_ring_signature(prefixHash, image, ring.data(), ring.size(), signatures.data());
}

bool RingCheckCollector::checkRing(const Crypto::Hash& prefixHash, const Crypto::KeyImage& image,
                                   const Crypto::RingMember* const* ring, size_t ringSize,
                                   const Crypto::Signature* signatures) {
  if (m_full) {
    return true;
  }
  const Crypto::Hash digest = RingCheckVerdicts::digestOf(prefixHash, image, ring, ringSize, signatures);
  // Nothing is recorded for a known check, even one known to be invalid: the true returned here is
  // no verdict, and the rules get the real one from the store later.
  if (m_known != nullptr && m_known->knows(digest)) {
    return true;
  }
  const size_t bytes = RingCheckVerdicts::keptBytes(ringSize);
  if (m_keptBytes + bytes > RingCheckVerdicts::kByteCapacity) {
    m_full = true;  // the rest, in order, is left to the rules: the listed ones stay a prefix
    return true;
  }
  m_keptBytes += bytes;
  // Passing the digest on spares the constructor a second hash of the same data.
  m_checks.emplace_back(prefixHash, image, ring, ringSize, signatures, &digest);
  return true;
}

size_t RingCheckVerdicts::keptBytes(size_t ringSize) {
  // The record, its key and signature per member, its index entry and validity bit.
  constexpr size_t indexEntry = sizeof(Crypto::KeyImage) + sizeof(size_t) + 4 * sizeof(void*);
  return sizeof(Kept) + indexEntry + 1 + ringSize * (sizeof(Crypto::PublicKey) + sizeof(Crypto::Signature));
}

RingCheckVerdicts::RingCheckVerdicts(std::vector<RingCheck> checks, const std::vector<int8_t>& verdicts) {
  add(std::move(checks), verdicts);
}

// Needs a verdict for every check. The first pass adds up what the new verdicts would cost,
// repeated data included, so that old records are dropped before any new one goes in rather than
// halfway through.
void RingCheckVerdicts::add(std::vector<RingCheck> checks, const std::vector<int8_t>& verdicts,
                            const std::vector<CheckedTransaction>& transactions) {
  size_t bytes = 0;
  for (size_t i = 0; i < checks.size(); ++i) {
    const size_t cost = keptBytes(checks[i].members.size());
    bytes += verdicts[i] >= 0 && cost <= kByteCapacity ? cost : 0;  // larger ones are not kept
  }
  if (m_bytes + bytes > kByteCapacity) {
    // These go together: m_byDigest holds indexes into m_checks, m_valid runs parallel to it, and
    // a known transaction promises that its verdicts are still kept.
    m_checks.clear();
    m_valid.clear();
    m_byDigest.clear();
    m_transactions.clear();
    m_bytes = 0;
  }
  std::vector<bool> kept(checks.size(), false);
  for (size_t i = 0; i < checks.size(); ++i) {
    const size_t cost = keptBytes(checks[i].members.size());
    // One list can exceed the capacity by itself, so room is tested again for each check. From an
    // empty store, costs of 3, 2 and 1 MiB keep the first and third: 3 + 2 is over 4 MiB, 3 + 1
    // just fits.
    if (verdicts[i] < 0 || m_bytes + cost > kByteCapacity) {
      continue;
    }
    // Set before the duplicate test, so that a check whose verdict is already stored still counts
    // towards its transaction being known.
    kept[i] = true;
    // m_checks.size() is the index the record gets when it is pushed below; nothing between may
    // skip that push.
    if (!m_byDigest.emplace(checks[i].digest, m_checks.size()).second) {
      continue;  // the same data's verdict, kept already
    }
    m_bytes += cost;
    m_valid.push_back(verdicts[i] == 1);
    Kept record{checks[i].prefixHash, checks[i].image, {}, std::move(checks[i].signatures)};
    record.keys.reserve(checks[i].members.size());
    for (const Crypto::RingMember& member : checks[i].members) {
      record.keys.push_back(member.key);
    }
    m_checks.push_back(std::move(record));
  }
  size_t begin = 0;
  for (const CheckedTransaction& tx : transactions) {
    const size_t end = std::min(tx.end, checks.size());
    // With ends 2, 2 and 5 the transactions own checks 0-1, none and 2-4. The one without checks
    // is not recorded, and a single check not kept leaves its transaction unknown.
    if (begin < end && std::all_of(kept.begin() + begin, kept.begin() + end, [](bool k) { return k; })) {
      m_transactions.insert(tx.id);
    }
    begin = end;
  }
}

// Callers detect a miss by comparing with m_checks.size(), which the 0 for an empty store also
// equals. The counters change even in this const method and have no lock, so calls from several
// threads must be serialised by the caller.
size_t RingCheckVerdicts::find(const Crypto::Hash& prefixHash, const Crypto::KeyImage& image,
                               const Crypto::RingMember* const* ring, size_t ringSize,
                               const Crypto::Signature* signatures) const {
  ++m_lookups;
  if (m_checks.empty()) {
    return 0;
  }
  auto it = m_byDigest.find(digestOf(prefixHash, image, ring, ringSize, signatures));
  if (it == m_byDigest.end()) {
    return m_checks.size();
  }
  // The data itself is compared too: the digest only finds the candidate.
  ++m_comparisons;
  return m_checks[it->second].matches(prefixHash, image, ring, ringSize, signatures) ? it->second : m_checks.size();
}

bool RingCheckVerdicts::knows(const Crypto::Hash& prefixHash, const Crypto::KeyImage& image,
                              const Crypto::RingMember* const* ring, size_t ringSize,
                              const Crypto::Signature* signatures) const {
  return find(prefixHash, image, ring, ringSize, signatures) < m_checks.size();
}

bool RingCheckVerdicts::checkRing(const Crypto::Hash& prefixHash, const Crypto::KeyImage& image,
                                  const Crypto::RingMember* const* ring, size_t ringSize,
                                  const Crypto::Signature* signatures) {
  const size_t i = find(prefixHash, image, ring, ringSize, signatures);
  if (i < m_checks.size()) {
    ++m_answered;
    return m_valid[i];
  }
  // The result is not stored, so the same data asked again is computed again unless add() brings
  // its verdict.
  return Crypto::check_ring_signature(prefixHash, image, ring, ringSize, signatures);
}

size_t RingCheckPool::defaultThreads() {
  // The CPUs this process may run on (a CPU mask or a container's cpuset narrows them),
  // not the machine's: more threads than that only take turns.
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
    return static_cast<size_t>(std::max(1, CPU_COUNT(&mask)));
  }
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

RingCheckPool::RingCheckPool(size_t threads) {
  if (threads == 0) {
    threads = defaultThreads();
  }
  // Counting starts at 1 because the caller works too: 4 threads mean 3 workers, and 1 means none.
  for (size_t i = 1; i < threads; ++i) {
    m_workers.emplace_back([this] { workerLoop(); });
  }
}

RingCheckPool::~RingCheckPool() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set under the mutex so that a worker about to sleep cannot miss it between testing its
    // condition and waiting.
    m_stop = true;
  }
  m_wake.notify_all();
  for (auto& worker : m_workers) {
    worker.join();
  }
}

std::vector<int8_t> RingCheckPool::run(const std::vector<RingCheck>& checks, bool stopAtFailure) {
  return run(checks, stopAtFailure, 0, [](size_t) {});
}

std::vector<int8_t> RingCheckPool::run(const std::vector<RingCheck>& checks, bool stopAtFailure, size_t extraCount,
                                       const std::function<void(size_t)>& extra) {
  std::vector<int8_t> verdicts(checks.size(), -1);
  const std::function<bool(size_t)> job = [&](size_t i) {
    // Indexes past the checks are the extra jobs: with 3 checks and 2 extras, i = 3 and 4 become
    // extra(0) and extra(1). They never count as failures.
    if (i >= checks.size()) {
      extra(i - checks.size());
      return true;
    }
    // Threads write different elements without a lock, which int8_t allows; the packed bits of a
    // vector<bool> would not.
    verdicts[i] = checks[i].run() ? 1 : 0;
    return verdicts[i] == 1;
  };
  Batch batch;
  batch.count = checks.size() + extraCount;
  batch.job = &job;
  batch.stopAtFailure = stopAtFailure;
  // The batch and its job live on this stack frame, so runBatch must not return while a worker
  // still uses them.
  runBatch(batch);
  return verdicts;
}

void RingCheckPool::forEach(size_t count, const std::function<void(size_t)>& job) {
  const std::function<bool(size_t)> always = [&](size_t i) {
    job(i);
    return true;
  };
  Batch batch;
  batch.count = count;
  batch.job = &always;
  batch.stopAtFailure = false;
  runBatch(batch);
}

void RingCheckPool::runBatch(Batch& batch) {
  batch.firstFailure = batch.count;
  std::unique_lock<std::mutex> runLock(m_runMutex, std::defer_lock);
  if (m_workers.empty() || batch.count < 2 || !runLock.try_lock()) {
    for (size_t i = 0; i < batch.count; ++i) {
      if (!(*batch.job)(i) && batch.stopAtFailure) {
        break;
      }
    }
    return;
  }
  std::unique_lock<std::mutex> lock(m_mutex);
  m_batch = &batch;
  m_wake.notify_all();
  work(batch, lock);
  // By now no job is left to hand out, since next only grows and firstFailure only falls; running
  // == 0 therefore means the batch is finished. Clearing m_batch under the same lock keeps late
  // workers off it.
  m_done.wait(lock, [&] { return batch.running == 0; });
  m_batch = nullptr;
}

// Takes jobs in order until none is left or one before them failed; lock held between.
void RingCheckPool::work(Batch& batch, std::unique_lock<std::mutex>& lock) {
  while (batch.next < batch.count && batch.next < batch.firstFailure) {
    // The index is taken and counted as running under one hold of the lock, so the waiting caller
    // cannot see 0 while a job is in hand.
    const size_t i = batch.next++;
    ++batch.running;
    lock.unlock();
    const bool passed = (*batch.job)(i);
    lock.lock();
    // Jobs end in any order, so the lowest failing index is kept. If job 2 fails while 1 still
    // runs, no new job starts, but 1 finishes and may lower the mark to 1. Everything before the
    // mark has been run, as in a serial pass.
    if (!passed && batch.stopAtFailure && i < batch.firstFailure) {
      batch.firstFailure = i;
    }
    --batch.running;
  }
  if (batch.running == 0) {
    m_done.notify_all();
  }
}

void RingCheckPool::workerLoop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    // Testing for jobs left, not just for a batch, sends a worker back to sleep when all are
    // handed out but some still run.
    m_wake.wait(lock, [this] {
      return m_stop || (m_batch != nullptr && m_batch->next < m_batch->count &&
                        m_batch->next < m_batch->firstFailure);
    });
    if (m_stop) {
      return;
    }
    work(*m_batch, lock);
  }
}

}  // namespace Quorvel
