#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

// A bounded multi-producer, multi-consumer queue between OS threads. The queue owns its items.
// close() wakes every waiter; items queued before close are still handed out, and pop returns
// false only once the queue is closed and empty. A closed queue never reopens.
// Thread-safety: every operation may be called from any thread.
template <typename T, typename Container = std::deque<T>>
class BlockingQueue {
public:
  // REQUIRES: maxSize > 0.
  explicit BlockingQueue(size_t maxSize = 1) : m_maxSize(maxSize), m_closed(false) {}

  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Waits while the queue is full; true when the value was queued, false (value untouched
  // when passed by rvalue) if the queue was closed before room appeared.
  template <typename TT>
  bool push(TT&& value) {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_closed) {
      if (m_items.size() < m_maxSize) {
        m_items.push_back(std::forward<TT>(value));
        m_haveData.notify_one();
        return true;
      }
      m_haveSpace.wait(lock);
    }
    return false;
  }

  // Waits while the queue is empty and open; moves the oldest item out. False, with the
  // argument untouched, once the queue is closed and empty.
  bool pop(T& value) {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_items.empty()) {
      if (m_closed) {
        return false;
      }
      m_haveData.wait(lock);
    }
    value = std::move(m_items.front());
    m_items.pop_front();
    if (m_closed && m_items.empty()) {
      // Releases every close(true) caller.
      m_haveSpace.notify_all();
    } else {
      m_haveSpace.notify_one();
    }
    return true;
  }

  // Closes the queue and wakes every waiter; with wait set, returns only once consumers
  // have emptied the queue. Any number of threads may close at once.
  void close(bool wait = false) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_closed = true;
    m_haveData.notify_all();
    m_haveSpace.notify_all();
    if (wait) {
      while (!m_items.empty()) {
        m_haveSpace.wait(lock);
      }
    }
  }

  size_t size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items.size();
  }

private:
  const size_t m_maxSize;  // constant after construction
  Container m_items;       // guarded by m_mutex
  bool m_closed;           // guarded by m_mutex; never cleared once set
  std::mutex m_mutex;
  std::condition_variable m_haveData;   // an item was added or the queue closed
  std::condition_variable m_haveSpace;  // an item was removed or the queue closed
};
