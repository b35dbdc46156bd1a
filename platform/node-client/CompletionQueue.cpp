#include "node-client/CompletionQueue.h"

namespace Quorvel {

CompletionQueue::CompletionQueue() : thread([this] { run(); }) {}

CompletionQueue::~CompletionQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  changed.notify_all();
  thread.join();
}

void CompletionQueue::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    tasks.push_back(std::move(task));
    ++posted;
  }
  changed.notify_all();
}

void CompletionQueue::drain() {
  if (onQueueThread()) {
    return;
  }
  std::unique_lock<std::mutex> lock(mutex);
  uint64_t target = posted;
  changed.wait(lock, [&] { return done >= target; });
}

void CompletionQueue::run() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    changed.wait(lock, [&] { return stopping || !tasks.empty(); });
    if (tasks.empty()) {
      return;  // stopping, and everything posted has run
    }
    std::function<void()> task = std::move(tasks.front());
    tasks.pop_front();
    lock.unlock();
    // A task's exception must not end the thread that every later callback needs; callbacks
    // report through their error codes, so an escaping exception is a caller's bug we drop.
    try {
      task();
    } catch (...) {
    }
    task = nullptr;
    lock.lock();
    ++done;
    changed.notify_all();
  }
}

}  // namespace Quorvel
