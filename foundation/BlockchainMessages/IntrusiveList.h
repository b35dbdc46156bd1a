#pragma once

namespace Quorvel {

// A doubly linked list that owns nothing: the links live in the elements (T::getHook() returns an
// IntrusiveList<T>::Hook). An element is in at most one list at a time; its hook records which, so
// an element can leave its list when it is destroyed. Not copyable; single-threaded.
template <typename T>
class IntrusiveList {
public:
  class Hook {
  public:
    Hook() = default;
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
    bool isLinked() const { return inList; }
    IntrusiveList* list() const { return owner; }

  private:
    friend class IntrusiveList;
    T* previous = nullptr;
    T* next = nullptr;
    bool inList = false;
    IntrusiveList* owner = nullptr;
  };

  IntrusiveList() = default;
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;
  // Unlinks what is still in the list, so no element keeps a pointer to a list that is gone.
  ~IntrusiveList() {
    while (first != nullptr) {
      remove(*first);
    }
  }

  // Appends; false (nothing changed) when the element is already in a list.
  bool insert(T& item) {
    Hook& hook = item.getHook();
    if (hook.inList) {
      return false;
    }
    hook.previous = last;
    hook.next = nullptr;
    if (last == nullptr) {
      first = &item;
    } else {
      last->getHook().next = &item;
    }
    last = &item;
    hook.inList = true;
    hook.owner = this;
    return true;
  }

  // Unlinks; false (nothing changed) when the element is not in this list.
  bool remove(T& item) {
    Hook& hook = item.getHook();
    if (!hook.inList || hook.owner != this) {
      return false;
    }
    if (hook.previous != nullptr) {
      hook.previous->getHook().next = hook.next;
    } else {
      first = hook.next;
    }
    if (hook.next != nullptr) {
      hook.next->getHook().previous = hook.previous;
    } else {
      last = hook.previous;
    }
    hook.previous = nullptr;
    hook.next = nullptr;
    hook.inList = false;
    hook.owner = nullptr;
    return true;
  }

  bool empty() const { return first == nullptr; }
  T* front() const { return first; }
  T* back() const { return last; }
  static T* next(T& item) { return item.getHook().next; }
  static T* previous(T& item) { return item.getHook().previous; }

  // Calls f(element) for each element in insertion order. f must not remove other elements.
  template <typename F>
  void forEach(F&& f) {
    for (T* item = first; item != nullptr;) {
      T* following = item->getHook().next;
      f(*item);
      item = following;
    }
  }

private:
  T* first = nullptr;
  T* last = nullptr;
};

}  // namespace Quorvel
