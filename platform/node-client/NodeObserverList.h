#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

#include "Observers/INodeObserver.h"

namespace Quorvel {

// The observers of one node client. Delivery holds a recursive mutex that remove also takes,
// so once remove has returned the observer gets nothing more (an observer may remove itself
// or others from inside a notification). Thread-safe.
class NodeObserverList {
public:
  bool add(INodeObserver* observer) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (std::find(observers.begin(), observers.end(), observer) != observers.end()) {
      return false;
    }
    observers.push_back(observer);
    return true;
  }

  bool remove(INodeObserver* observer) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    auto it = std::find(observers.begin(), observers.end(), observer);
    if (it == observers.end()) {
      return false;
    }
    observers.erase(it);
    return true;
  }

  template <typename F>
  void notify(F f) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    std::vector<INodeObserver*> copy = observers;
    for (INodeObserver* observer : copy) {
      if (std::find(observers.begin(), observers.end(), observer) != observers.end()) {
        f(observer);
      }
    }
  }

private:
  std::recursive_mutex mutex;
  std::vector<INodeObserver*> observers;  // guarded by mutex
};

}  // namespace Quorvel
