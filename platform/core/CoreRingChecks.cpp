// A block's ring signatures checked across the ring-check pool before its rules run
// under the lock.
#include "core/Core.h"
#include "core/CoreLock.h"

namespace Quorvel {

RingCheckVerdicts core::checkRingsAhead(const Block& b, const Crypto::Hash& id) {
  if (m_ringCheckPool->threads() == 1 || b.transactionHashes.empty()) {
    return RingCheckVerdicts();
  }
  RingCheckCollector collector;
  {
    LockedScope lock(*this);
    uint32_t height;
    if (m_chain.empty() || b.parentBlockHash != m_chain.topId() || m_chain.findBlock(id, height)) {
      return RingCheckVerdicts();  // not a push on the top: judged serially
    }
    // The other rules up to their first failure, each ring signature taken as valid:
    // the checks listed are those a serial push makes before it stops.
    UsingRingChecks using_(m_validator, collector);
    std::string error;
    pushMainBlock(b, id, error, true);
  }
  std::vector<int8_t> verdicts = m_ringCheckPool->run(collector.checks());
  return RingCheckVerdicts(std::move(collector.checks()), verdicts);
}

}  // namespace Quorvel
