#pragma once

// Ring signature checks of a block (or of transactions arriving together) done ahead,
// across a few threads, and handed to the serial validation as verdicts. The serial
// rules stay the judge: they ask the same questions in the same order and take the
// verdicts as answers, so the verdict and the first failure are those of a serial run.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "crypto/crypto.h"

namespace Quorvel {

// One ring signature check with its data copied (nothing points into the chain or pool).
struct RingCheck {
  Crypto::Hash prefixHash;
  Crypto::KeyImage image;
  std::vector<Crypto::PublicKey> members;
  std::vector<Crypto::Signature> signatures;

  RingCheck(const Crypto::Hash& prefixHash, const Crypto::KeyImage& image, const Crypto::PublicKey* const* ring,
            size_t ringSize, const Crypto::Signature* signatures);
  bool matches(const Crypto::Hash& prefixHash, const Crypto::KeyImage& image, const Crypto::PublicKey* const* ring,
               size_t ringSize, const Crypto::Signature* signatures) const;
  bool run() const;
};

// Where CoreValidator sends its ring checks when one is set (see CoreValidator::setRingChecks).
class RingChecks {
public:
  virtual ~RingChecks() = default;
  virtual bool checkRing(const Crypto::Hash& prefixHash, const Crypto::KeyImage& image,
                         const Crypto::PublicKey* const* ring, size_t ringSize,
                         const Crypto::Signature* signatures) = 0;
};

// Records every check and lets it pass, so that a dry run of the rules lists the checks a
// serial run would make up to its first failure among the other rules.
class RingCheckCollector : public RingChecks {
public:
  bool checkRing(const Crypto::Hash& prefixHash, const Crypto::KeyImage& image, const Crypto::PublicKey* const* ring,
                 size_t ringSize, const Crypto::Signature* signatures) override;
  std::vector<RingCheck>& checks() { return m_checks; }

private:
  std::vector<RingCheck> m_checks;
};

// Answers from verdicts found ahead for the same data; anything else is checked on the
// spot (the chain or pool may have changed in between).
class RingCheckVerdicts : public RingChecks {
public:
  RingCheckVerdicts() = default;
  // verdicts[i]: 1 valid, 0 invalid, -1 not checked.
  RingCheckVerdicts(std::vector<RingCheck> checks, const std::vector<int8_t>& verdicts);
  bool checkRing(const Crypto::Hash& prefixHash, const Crypto::KeyImage& image, const Crypto::PublicKey* const* ring,
                 size_t ringSize, const Crypto::Signature* signatures) override;
  size_t answered() const { return m_answered; }

private:
  std::vector<RingCheck> m_checks;
  std::vector<int8_t> m_verdicts;
  std::unordered_multimap<Crypto::KeyImage, size_t> m_byImage;
  size_t m_answered = 0;
};

// A fixed set of worker threads (the calling thread included) for ring checks. With one
// thread everything runs on the caller. Runs of concurrent callers do not wait for one
// another: a caller that finds the workers busy checks its own list alone.
class RingCheckPool {
public:
  // threads == 0: one per hardware thread.
  explicit RingCheckPool(size_t threads = 0);
  RingCheckPool(const RingCheckPool&) = delete;
  RingCheckPool& operator=(const RingCheckPool&) = delete;
  ~RingCheckPool();

  size_t threads() const { return m_workers.size() + 1; }

  // The verdict of every check (1 valid, 0 invalid); checks after an invalid one may be
  // left unchecked (-1), since a serial run stops at the first failure.
  std::vector<int8_t> run(const std::vector<RingCheck>& checks);

private:
  struct Batch {
    const std::vector<RingCheck>* checks = nullptr;
    std::vector<int8_t>* verdicts = nullptr;
    size_t next = 0;           // guarded by m_mutex
    size_t firstFailure = 0;   // guarded by m_mutex; checks.size() when none
    size_t running = 0;        // guarded by m_mutex
  };

  void work(Batch& batch, std::unique_lock<std::mutex>& lock);
  void workerLoop();

  std::mutex m_runMutex;  // one batch on the workers at a time
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_done;
  Batch* m_batch = nullptr;  // guarded by m_mutex
  bool m_stop = false;       // guarded by m_mutex
  std::vector<std::thread> m_workers;
};

}  // namespace Quorvel
