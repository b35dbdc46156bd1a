#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace Quorvel {

// One thread of the node client library that runs posted tasks in post order: callbacks and
// notifications of a node client come from here, so a caller never gets them on its own thread,
// not even for an operation refused at once or cut by a shutdown.
//
// post and drain are thread-safe. The destructor runs every task already posted, then joins.
// REQUIRES: the destructor is not called from a task.
class CompletionQueue {
public:
  CompletionQueue();
  ~CompletionQueue();
  CompletionQueue(const CompletionQueue&) = delete;
  CompletionQueue& operator=(const CompletionQueue&) = delete;

  void post(std::function<void()> task);
  // Returns once every task posted before the call has run. From a task itself it returns at
  // once (waiting there would wait for itself).
  void drain();
  bool onQueueThread() const { return std::this_thread::get_id() == thread.get_id(); }

private:
  void run();

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> tasks;  // guarded by mutex
  uint64_t posted = 0;                      // guarded by mutex
  uint64_t done = 0;                        // guarded by mutex
  bool stopping = false;                    // guarded by mutex
  std::thread thread;
};

}  // namespace Quorvel
