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
#include <unordered_set>
#include <vector>

#include "crypto/crypto.h"

namespace Quorvel {

// One ring signature check with its data copied (nothing points into the chain or pool).
// Members come prepared, as the chain keeps them beside its outputs.
struct RingCheck {
  Crypto::Hash prefixHash;
  Crypto::KeyImage image;
  std::vector<Crypto::RingMember> members;
  std::vector<Crypto::Signature> signatures;
  Crypto::Hash digest;  // RingCheckVerdicts::digestOf this data

  // `digest`: the data's digest when the caller has it already.
  RingCheck(const Crypto::Hash& prefixHash, const Crypto::KeyImage& image, const Crypto::RingMember* const* ring,
            size_t ringSize, const Crypto::Signature* signatures, const Crypto::Hash* digest = nullptr);
  bool run() const;
};

// Where CoreValidator sends its ring checks when one is set (see CoreValidator::setRingChecks).
class RingChecks {
public:
  virtual ~RingChecks() = default;
  virtual bool checkRing(const Crypto::Hash& prefixHash, const Crypto::KeyImage& image,
                         const Crypto::RingMember* const* ring, size_t ringSize,
                         const Crypto::Signature* signatures) = 0;
};

class RingCheckVerdicts;

// Records every check and lets it pass, so that a dry run of the rules lists the checks a
// serial run would make up to its first failure among the other rules. Checks `known`
// already has a verdict for are not listed, nor any once the listed ones' verdicts would
// fill RingCheckVerdicts (they could not be kept; the rules check them on the spot).
class RingCheckCollector : public RingChecks {
public:
  explicit RingCheckCollector(const RingCheckVerdicts* known = nullptr) : m_known(known) {}
  bool checkRing(const Crypto::Hash& prefixHash, const Crypto::KeyImage& image, const Crypto::RingMember* const* ring,
                 size_t ringSize, const Crypto::Signature* signatures) override;
  std::vector<RingCheck>& checks() { return m_checks; }
  // No more checks are listed.
  bool full() const { return m_full; }

private:
  const RingCheckVerdicts* m_known;
  std::vector<RingCheck> m_checks;
  size_t m_keptBytes = 0;  // what keeping the listed checks' verdicts would cost
  bool m_full = false;
};

// Verdicts found ahead, answered for the same data (a ring check depends on nothing
// else); anything else is checked on the spot. Holds at most kByteCapacity bytes of
// verdicts, whatever their rings' sizes: adding past it forgets the older ones, and a
// verdict alone larger than that is not kept. A verdict is found by the digest of its
// check's data in constant time, however many verdicts share a key image; the
// transactions whose every listed check got a kept verdict are known by id, so the checks
// ahead skip them when they come again.
class RingCheckVerdicts : public RingChecks {
public:
  static constexpr size_t kByteCapacity = 4 * 1024 * 1024;
  // What keeping the verdict of a check over a ring of `ringSize` members costs.
  static size_t keptBytes(size_t ringSize);
  // The fast hash of a check's data: prefix hash, key image, the members' keys, signatures.
  static Crypto::Hash digestOf(const Crypto::Hash& prefixHash, const Crypto::KeyImage& image,
                               const Crypto::RingMember* const* ring, size_t ringSize,
                               const Crypto::Signature* signatures);

  // A transaction whose checks are checks[previous one's end, end).
  struct CheckedTransaction {
    Crypto::Hash id;
    size_t end;
  };

  RingCheckVerdicts() = default;
  // verdicts[i]: 1 valid, 0 invalid, -1 not checked (not kept).
  RingCheckVerdicts(std::vector<RingCheck> checks, const std::vector<int8_t>& verdicts);
  // `transactions`: whose checks these are, in order (may be empty: none becomes known).
  void add(std::vector<RingCheck> checks, const std::vector<int8_t>& verdicts,
           const std::vector<CheckedTransaction>& transactions = {});
  bool knows(const Crypto::Hash& prefixHash, const Crypto::KeyImage& image, const Crypto::RingMember* const* ring,
             size_t ringSize, const Crypto::Signature* signatures) const;
  bool knows(const Crypto::Hash& digest) const {
    ++m_lookups;
    return m_byDigest.count(digest) != 0;
  }
  // Every ring check of the transaction listed ahead has a kept verdict.
  bool knowsTransaction(const Crypto::Hash& id) const { return m_transactions.count(id) != 0; }
  bool checkRing(const Crypto::Hash& prefixHash, const Crypto::KeyImage& image, const Crypto::RingMember* const* ring,
                 size_t ringSize, const Crypto::Signature* signatures) override;
  size_t size() const { return m_checks.size(); }
  size_t bytes() const { return m_bytes; }
  size_t answered() const { return m_answered; }
  // Verdicts looked up, and kept checks' data compared with a check's in those lookups.
  size_t lookups() const { return m_lookups; }
  size_t comparisons() const { return m_comparisons; }

private:
  // The index of the verdict for this data, or size() when there is none.
  size_t find(const Crypto::Hash& prefixHash, const Crypto::KeyImage& image, const Crypto::RingMember* const* ring,
              size_t ringSize, const Crypto::Signature* signatures) const;

  // What a verdict is matched on: the check's data with its members' keys alone (their
  // preparation follows from the key), so that keeping verdicts costs what the data does.
  struct Kept {
    Crypto::Hash prefixHash;
    Crypto::KeyImage image;
    std::vector<Crypto::PublicKey> keys;
    std::vector<Crypto::Signature> signatures;

    bool matches(const Crypto::Hash& prefixHash, const Crypto::KeyImage& image, const Crypto::RingMember* const* ring,
                 size_t ringSize, const Crypto::Signature* signatures) const;
  };

  std::vector<Kept> m_checks;
  std::vector<bool> m_valid;
  std::unordered_map<Crypto::Hash, size_t> m_byDigest;
  // At most one per kept verdict; forgotten with them.
  std::unordered_set<Crypto::Hash> m_transactions;
  size_t m_bytes = 0;  // keptBytes() of every kept verdict
  size_t m_answered = 0;
  mutable size_t m_lookups = 0;
  mutable size_t m_comparisons = 0;
};

// A fixed set of worker threads (the calling thread included) for ring checks. With one
// thread everything runs on the caller. Runs of concurrent callers do not wait for one
// another: a caller that finds the workers busy checks its own list alone.
class RingCheckPool {
public:
  // threads == 0: defaultThreads().
  explicit RingCheckPool(size_t threads = 0);
  RingCheckPool(const RingCheckPool&) = delete;
  RingCheckPool& operator=(const RingCheckPool&) = delete;
  ~RingCheckPool();

  size_t threads() const { return m_workers.size() + 1; }
  // One per CPU the calling thread may run on (its affinity mask), at least 1.
  static size_t defaultThreads();

  // The verdict of every check (1 valid, 0 invalid). With `stopAtFailure`, checks after an
  // invalid one may be left unchecked (-1): a serial run of a block stops there.
  std::vector<int8_t> run(const std::vector<RingCheck>& checks, bool stopAtFailure = true);
  // The same, with `extraCount` more jobs after the checks: extra(i) for each i below it
  // (left undone past a failure when stopping at one).
  std::vector<int8_t> run(const std::vector<RingCheck>& checks, bool stopAtFailure, size_t extraCount,
                          const std::function<void(size_t)>& extra);
  // job(i) for every i below count, across the threads.
  void forEach(size_t count, const std::function<void(size_t)>& job);

private:
  struct Batch {
    size_t count = 0;
    const std::function<bool(size_t)>* job = nullptr;  // false: a failure
    size_t next = 0;           // guarded by m_mutex
    size_t firstFailure = 0;   // guarded by m_mutex; count when none
    size_t running = 0;        // guarded by m_mutex
    bool stopAtFailure = true;
  };

  // Runs the batch on the workers and the caller, or on the caller alone when it is small,
  // there are no workers or another caller has them.
  void runBatch(Batch& batch);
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
