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
// them at once.
class core::LockedScope {
public:
  explicit LockedScope(core& owner) : m_core(owner), m_lock(owner.m_mutex, std::defer_lock) {
    ++m_core.m_lockWaiters;
    m_lock.lock();
    --m_core.m_lockWaiters;
    ++m_core.m_lockTaken;
    ++m_core.m_lockDepth;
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
      drops = m_core.m_dropsPending;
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
};

}  // namespace Quorvel
