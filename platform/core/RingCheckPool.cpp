#include "core/RingCheckPool.h"

#include <algorithm>
#include <cstring>

namespace Quorvel {

RingCheck::RingCheck(const Crypto::Hash& prefixHash, const Crypto::KeyImage& image,
                     const Crypto::PublicKey* const* ring, size_t ringSize, const Crypto::Signature* signatures)
    : prefixHash(prefixHash), image(image), signatures(signatures, signatures + ringSize) {
  members.reserve(ringSize);
  for (size_t i = 0; i < ringSize; ++i) {
    members.push_back(*ring[i]);
  }
}

bool RingCheck::matches(const Crypto::Hash& otherPrefixHash, const Crypto::KeyImage& otherImage,
                        const Crypto::PublicKey* const* ring, size_t ringSize,
                        const Crypto::Signature* otherSignatures) const {
  if (ringSize != members.size() || !(otherPrefixHash == prefixHash) || !(otherImage == image)) {
    return false;
  }
  for (size_t i = 0; i < ringSize; ++i) {
    if (!(*ring[i] == members[i]) || !(otherSignatures[i] == signatures[i])) {
      return false;
    }
  }
  return true;
}

bool RingCheck::run() const {
  std::vector<const Crypto::PublicKey*> ring;
  ring.reserve(members.size());
  for (const auto& key : members) {
    ring.push_back(&key);
  }
  return Crypto::check_ring_signature(prefixHash, image, ring.data(), ring.size(), signatures.data());
}

bool RingCheckCollector::checkRing(const Crypto::Hash& prefixHash, const Crypto::KeyImage& image,
                                   const Crypto::PublicKey* const* ring, size_t ringSize,
                                   const Crypto::Signature* signatures) {
  if (m_known == nullptr || !m_known->knows(prefixHash, image, ring, ringSize, signatures)) {
    m_checks.emplace_back(prefixHash, image, ring, ringSize, signatures);
  }
  return true;
}

RingCheckVerdicts::RingCheckVerdicts(std::vector<RingCheck> checks, const std::vector<int8_t>& verdicts) {
  add(std::move(checks), verdicts);
}

void RingCheckVerdicts::add(std::vector<RingCheck> checks, const std::vector<int8_t>& verdicts) {
  size_t count = 0;
  for (int8_t verdict : verdicts) {
    count += verdict >= 0 ? 1 : 0;
  }
  if (m_checks.size() + count > kCapacity) {
    m_checks.clear();
    m_valid.clear();
    m_byImage.clear();
  }
  for (size_t i = 0; i < checks.size() && m_checks.size() < kCapacity; ++i) {
    if (verdicts[i] < 0) {
      continue;
    }
    m_byImage.emplace(checks[i].image, m_checks.size());
    m_valid.push_back(verdicts[i] == 1);
    m_checks.push_back(std::move(checks[i]));
  }
}

size_t RingCheckVerdicts::find(const Crypto::Hash& prefixHash, const Crypto::KeyImage& image,
                               const Crypto::PublicKey* const* ring, size_t ringSize,
                               const Crypto::Signature* signatures) const {
  auto range = m_byImage.equal_range(image);
  for (auto it = range.first; it != range.second; ++it) {
    if (m_checks[it->second].matches(prefixHash, image, ring, ringSize, signatures)) {
      return it->second;
    }
  }
  return m_checks.size();
}

bool RingCheckVerdicts::knows(const Crypto::Hash& prefixHash, const Crypto::KeyImage& image,
                              const Crypto::PublicKey* const* ring, size_t ringSize,
                              const Crypto::Signature* signatures) const {
  return find(prefixHash, image, ring, ringSize, signatures) < m_checks.size();
}

bool RingCheckVerdicts::checkRing(const Crypto::Hash& prefixHash, const Crypto::KeyImage& image,
                                  const Crypto::PublicKey* const* ring, size_t ringSize,
                                  const Crypto::Signature* signatures) {
  const size_t i = find(prefixHash, image, ring, ringSize, signatures);
  if (i < m_checks.size()) {
    ++m_answered;
    return m_valid[i];
  }
  return Crypto::check_ring_signature(prefixHash, image, ring, ringSize, signatures);
}

RingCheckPool::RingCheckPool(size_t threads) {
  if (threads == 0) {
    threads = std::max<size_t>(1, std::thread::hardware_concurrency());
  }
  for (size_t i = 1; i < threads; ++i) {
    m_workers.emplace_back([this] { workerLoop(); });
  }
}

RingCheckPool::~RingCheckPool() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  for (auto& worker : m_workers) {
    worker.join();
  }
}

std::vector<int8_t> RingCheckPool::run(const std::vector<RingCheck>& checks, bool stopAtFailure) {
  std::vector<int8_t> verdicts(checks.size(), -1);
  std::unique_lock<std::mutex> runLock(m_runMutex, std::defer_lock);
  if (m_workers.empty() || checks.size() < 2 || !runLock.try_lock()) {
    for (size_t i = 0; i < checks.size(); ++i) {
      verdicts[i] = checks[i].run() ? 1 : 0;
      if (verdicts[i] == 0 && stopAtFailure) {
        break;
      }
    }
    return verdicts;
  }
  Batch batch;
  batch.checks = &checks;
  batch.verdicts = &verdicts;
  batch.firstFailure = checks.size();
  batch.stopAtFailure = stopAtFailure;
  std::unique_lock<std::mutex> lock(m_mutex);
  m_batch = &batch;
  m_wake.notify_all();
  work(batch, lock);
  m_done.wait(lock, [&] { return batch.running == 0; });
  m_batch = nullptr;
  return verdicts;
}

// Takes checks in order until none is left or one before them failed; lock held between.
void RingCheckPool::work(Batch& batch, std::unique_lock<std::mutex>& lock) {
  while (batch.next < batch.checks->size() && batch.next < batch.firstFailure) {
    const size_t i = batch.next++;
    ++batch.running;
    lock.unlock();
    const bool valid = (*batch.checks)[i].run();
    lock.lock();
    (*batch.verdicts)[i] = valid ? 1 : 0;
    if (!valid && batch.stopAtFailure && i < batch.firstFailure) {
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
    m_wake.wait(lock, [this] {
      return m_stop || (m_batch != nullptr && m_batch->next < m_batch->checks->size() &&
                        m_batch->next < m_batch->firstFailure);
    });
    if (m_stop) {
      return;
    }
    work(*m_batch, lock);
  }
}

}  // namespace Quorvel
