#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace Tools {

// A list of observer pointers (not owned) without duplicates, in the order added, and the
// delivery of notifications to them.
// Thread-safety: every operation may be called from any thread, also from inside a
// notification. Once remove (or clear) returns, the removed observer receives nothing more:
// remove waits for deliveries to that observer still running on other threads, and no new
// delivery to it starts. Deliveries run without the manager's lock held.
// Deadlock hazard: remove and clear wait for callbacks on other threads, so a callback must
// not wait for a thread that is removing an observer it is being delivered to; that includes
// two callbacks on two threads each removing the other's observer.
template <typename T>
class ObserverManager {
public:
  ObserverManager() = default;
  ObserverManager(const ObserverManager&) = delete;
  ObserverManager& operator=(const ObserverManager&) = delete;

  // Appends the observer; false if it is already present.
  bool add(T* observer) {
    std::lock_guard<std::mutex> lock(m_observersMutex);
    if (std::find(m_observers.begin(), m_observers.end(), observer) != m_observers.end()) {
      return false;
    }
    m_observers.push_back(observer);
    return true;
  }

  // Erases the observer, keeping the order of the others; false if it was absent.
  // Called from inside a delivery to this very observer, it does not wait for that delivery.
  bool remove(T* observer) {
    std::unique_lock<std::mutex> lock(m_observersMutex);
    auto it = std::find(m_observers.begin(), m_observers.end(), observer);
    if (it == m_observers.end()) {
      return false;
    }
    m_observers.erase(it);
    waitForDeliveries(lock, [observer](T* target) { return target == observer; });
    return true;
  }

  // Removes every observer, waiting as remove does.
  void clear() {
    std::unique_lock<std::mutex> lock(m_observersMutex);
    m_observers.clear();
    waitForDeliveries(lock, [](T*) { return true; });
  }

  // Calls (observer->*notification)(args...) on each observer in the order added. An observer
  // removed meanwhile (also by an earlier observer of this round) is skipped; one added
  // meanwhile is first notified by the next call. An exception from an observer ends the
  // round and reaches the caller.
  template <typename F, typename... Args>
  void notify(F notification, const Args&... args) {
    std::vector<T*> round;
    {
      std::lock_guard<std::mutex> lock(m_observersMutex);
      round = m_observers;
    }
    for (T* observer : round) {
      Delivery delivery(*this, observer);
      if (!delivery.started()) {
        continue;
      }
      (observer->*notification)(args...);
    }
  }

private:
  struct Active {
    std::thread::id thread;
    T* observer;
  };

  // Registers one delivery while the observer is still present; unregisters at scope end.
  class Delivery {
  public:
    Delivery(ObserverManager& manager, T* observer) : manager(manager), observer(observer), active(false) {
      std::lock_guard<std::mutex> lock(manager.m_observersMutex);
      auto& list = manager.m_observers;
      if (std::find(list.begin(), list.end(), observer) != list.end()) {
        manager.m_active.push_back({std::this_thread::get_id(), observer});
        active = true;
      }
    }
    ~Delivery() {
      if (!active) {
        return;
      }
      std::lock_guard<std::mutex> lock(manager.m_observersMutex);
      auto& deliveries = manager.m_active;
      auto self = std::this_thread::get_id();
      for (auto it = deliveries.end(); it != deliveries.begin();) {
        --it;
        if (it->thread == self && it->observer == observer) {
          deliveries.erase(it);
          break;
        }
      }
      manager.m_deliveryEnded.notify_all();
    }
    bool started() const { return active; }

  private:
    ObserverManager& manager;
    T* observer;
    bool active;
  };

  // Waits until no other thread is inside a delivery to an observer matching the predicate.
  // Deliveries on the calling thread are its own callers; waiting for them would deadlock.
  template <typename Predicate>
  void waitForDeliveries(std::unique_lock<std::mutex>& lock, Predicate matches) {
    auto self = std::this_thread::get_id();
    m_deliveryEnded.wait(lock, [&] {
      return std::none_of(m_active.begin(), m_active.end(),
                          [&](const Active& a) { return a.thread != self && matches(a.observer); });
    });
  }

  std::vector<T*> m_observers;   // guarded by m_observersMutex
  std::vector<Active> m_active;  // deliveries in progress; guarded by m_observersMutex
  std::mutex m_observersMutex;
  std::condition_variable m_deliveryEnded;
};

}  // namespace Tools
