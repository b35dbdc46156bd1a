#pragma once

#include "Tools/ObserverManager.h"

namespace Quorvel {

// Something that notifies observers of type T. Observers are not owned; once
// removeObserver returns, the observer receives nothing more from this object.
template <typename T>
class IObservable {
public:
  virtual void addObserver(T* observer) = 0;
  virtual void removeObserver(T* observer) = 0;

protected:
  ~IObservable() = default;
};

// IObservable over a Tools::ObserverManager: adding a pointer already present does
// nothing; notifications go out in the order observers were added, without any lock of
// the manager held. `Base` is the interface implemented (it derives from IObservable<T>).
template <typename T, typename Base>
class IObservableImpl : public Base {
public:
  void addObserver(T* observer) override { m_observerManager.add(observer); }
  void removeObserver(T* observer) override { m_observerManager.remove(observer); }

protected:
  Tools::ObserverManager<T> m_observerManager;
};

}  // namespace Quorvel
