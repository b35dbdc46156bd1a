/*
 * Chains a group's contexts through links inside the contexts themselves, so interrupting is a
 * walk along that chain. A null firstContext marks the group as empty, and lastContext is then not
 * consulted. Waiting contexts form a second chain, through queueNext, and give up control by
 * dispatching. Moving hands over both chains, and the destructor drains a group that is still
 * bound and not empty.
 */
#include "System/ContextGroup.h"

namespace System {

ContextGroup::ContextGroup(Dispatcher& dispatcher) : dispatcher(&dispatcher) {}

ContextGroup::ContextGroup(ContextGroup&& other) noexcept : dispatcher(nullptr) {
  takeFrom(other);
}

ContextGroup::~ContextGroup() {
  if (dispatcher != nullptr && contextGroup.firstContext != nullptr) {
    interrupt();
    wait();
  }
}

ContextGroup& ContextGroup::operator=(ContextGroup&& other) {
  if (this != &other) {
    // Moving onto a running group must not orphan its contexts (their ownerGroup points here).
    if (dispatcher != nullptr && contextGroup.firstContext != nullptr) {
      interrupt();
      wait();
    }
    takeFrom(other);
  }
  return *this;
}

void ContextGroup::takeFrom(ContextGroup& other) {
  dispatcher = other.dispatcher;
  contextGroup = other.contextGroup;
  // Each context points at the record inside its group object, whose address changes with the
  // move.
  for (NativeContext* context = contextGroup.firstContext; context != nullptr;
       context = context->nextInGroup) {
    context->ownerGroup = &contextGroup;
  }
  other.dispatcher = nullptr;
  other.contextGroup = GroupRecord();
}

void ContextGroup::spawn(std::function<void()>&& procedure) {
  NativeContext* context = dispatcher->getReusableContext();
  if (contextGroup.firstContext == nullptr) {
    context->previousInGroup = nullptr;
    contextGroup.firstContext = context;
    contextGroup.firstWaiter = nullptr;
    contextGroup.lastWaiter = nullptr;
  } else {
    context->previousInGroup = contextGroup.lastContext;
    contextGroup.lastContext->nextInGroup = context;
  }
  context->nextInGroup = nullptr;
  // A reused context must not start with an interrupt meant for its previous procedure.
  context->interruptPending = false;
  context->queueNext = nullptr;
  context->ownerGroup = &contextGroup;
  context->entryProcedure = std::move(procedure);
  contextGroup.lastContext = context;
  // Queued last, when the links and the procedure are complete.
  dispatcher->pushContext(context);
}

void ContextGroup::interrupt() {
  for (NativeContext* context = contextGroup.firstContext; context != nullptr;
       context = context->nextInGroup) {
    dispatcher->interrupt(context);
  }
}

void ContextGroup::wait() {
  if (contextGroup.firstContext == nullptr) {
    return;
  }
  NativeContext* context = dispatcher->getCurrentContext();
  // The newest waiter is the tail, so a stale link here would lead past the end of the queue.
  context->queueNext = nullptr;
  if (contextGroup.firstWaiter == nullptr) {
    contextGroup.firstWaiter = context;
  } else {
    contextGroup.lastWaiter->queueNext = context;
  }
  contextGroup.lastWaiter = context;
  dispatcher->dispatch();
}

}  // namespace System
