#pragma once

// Internal to the core's sources: the lock scope every public operation takes.

#include <mutex>
#include <utility>
#include <vector>

#include "core/Core.h"

namespace Quorvel {

// Holds the core's lock for one public call. When the outermost scope ends it takes the
// notifications collected meanwhile, releases the lock and only then delivers them; held
// blocks the call made gone are then dropped in slices, so no other call waits for all of
// them at once (nor drops them: a query stays quick).
class core::LockedScope {
public:
  explicit LockedScope(core& owner) : m_core(owner), m_lock(owner.m_mutex, std::defer_lock) {
    ++m_core.m_lockWaiters;
    m_lock.lock();
    --m_core.m_lockWaiters;
    ++m_core.m_lockTaken;
    if (m_core.m_lockDepth++ == 0) {
      m_dropsBefore = m_core.m_dropsRequested;
    }
  }
  LockedScope(const LockedScope&) = delete;
  LockedScope& operator=(const LockedScope&) = delete;

  ~LockedScope() {
    Notifications notes;
    std::vector<ICoreObserver*> observers;
    i_quorvel_protocol* protocol = nullptr;
    bool drops = false;
    if (--m_core.m_lockDepth == 0) {
      notes = std::move(m_core.m_pending);
      m_core.m_pending = Notifications();
      observers = m_core.m_observers;
      protocol = m_core.m_protocol;
      // Only the call that made blocks gone drops them: other calls are not held up.
      drops = m_core.m_dropsPending && m_core.m_dropsRequested != m_dropsBefore;
    }
    m_lock.unlock();
    m_core.deliver(notes, observers, protocol);
    if (drops) {
      m_core.drainDrops();
    }
  }

private:
  core& m_core;
  std::unique_lock<std::recursive_mutex> m_lock;
  uint64_t m_dropsBefore = 0;
};

}  // namespace Quorvel
