#pragma once

#include <deque>

#include "BlockchainMessages/IntrusiveList.h"
#include "System/InterruptedException.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/Event.h"

namespace Quorvel {

// One listener's queue of messages on one dispatcher. A producer (the node core) keeps queues in
// an IntrusiveList and pushes a copy of every message to each; the listener's context takes them
// out in order, waiting while the queue is empty. stop() releases waiters: once empty, a stopped
// queue throws System::InterruptedException from front/pop/wait. All calls on the dispatcher's
// thread; no locks (other threads hand messages over with Dispatcher::remoteSpawn). A queue still
// in a list when destroyed leaves it. REQUIRES: no context waits on the queue when it is destroyed.
template <typename MessageType>
class MessageQueue {
public:
  explicit MessageQueue(System::Dispatcher& dispatcher) : event(dispatcher) {}
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;
  ~MessageQueue() {
    if (hook.isLinked()) {
      hook.list()->remove(*this);
    }
  }

  // Waits for a message, then returns the oldest.
  const MessageType& front() {
    wait();
    return messageQueue.front();
  }
  // Waits for a message, then removes the oldest.
  void pop() {
    wait();
    messageQueue.pop_front();
  }
  void push(const MessageType& message) {
    messageQueue.push_back(message);
    event.set();
  }
  void stop() {
    stopped = true;
    event.set();
  }
  // Returns once the queue holds a message; throws System::InterruptedException when it is empty
  // and stopped, or when the waiting context is interrupted.
  void wait() {
    while (messageQueue.empty()) {
      if (stopped) {
        throw System::InterruptedException();
      }
      event.clear();
      while (!event.get()) {
        event.wait();
      }
    }
  }

  typename IntrusiveList<MessageQueue>::Hook& getHook() { return hook; }

private:
  std::deque<MessageType> messageQueue;
  System::Event event;
  bool stopped = false;
  typename IntrusiveList<MessageQueue>::Hook hook;
};

// Registers a queue with a container (addMessageQueue) for the guard's lifetime
// (removeMessageQueue when it goes). The results of both calls are ignored.
template <typename Container, typename MessageType>
class MesageQueueGuard {
public:
  MesageQueueGuard(Container& container, MessageQueue<MessageType>& messageQueue)
      : container(container), messageQueue(messageQueue) {
    container.addMessageQueue(messageQueue);
  }
  MesageQueueGuard(const MesageQueueGuard&) = delete;
  MesageQueueGuard& operator=(const MesageQueueGuard&) = delete;
  ~MesageQueueGuard() { container.removeMessageQueue(messageQueue); }

private:
  Container& container;
  MessageQueue<MessageType>& messageQueue;
};

}  // namespace Quorvel
