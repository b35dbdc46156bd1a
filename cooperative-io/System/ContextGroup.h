#pragma once

#include <functional>

#include "dispatcher/Dispatcher.h"

namespace System {

// A set of cooperative contexts on one dispatcher that are interrupted and awaited together.
// Destroying a group interrupts its contexts and waits for them, so a group never goes while one
// of its contexts runs. Not copyable; movable (see below). All calls on the dispatcher's thread.
class ContextGroup {
public:
  explicit ContextGroup(Dispatcher& dispatcher);
  ContextGroup(const ContextGroup&) = delete;
  // Takes the other group's dispatcher and its contexts and waiters (they now belong to this
  // group); the other group becomes unbound and its destructor does nothing.
  ContextGroup(ContextGroup&& other) noexcept;
  ~ContextGroup();
  ContextGroup& operator=(const ContextGroup&) = delete;
  // Contexts still running in this group are interrupted and awaited first; then as the move
  // constructor.
  ContextGroup& operator=(ContextGroup&& other);

  // Runs `procedure` in a new context of the group, behind the contexts already runnable; no
  // switch. The context starts uninterrupted even after interrupt().
  void spawn(std::function<void()>&& procedure);
  // Interrupts every context now in the group, first to last.
  void interrupt();
  // Returns once the group has no context (those spawned meanwhile included); at once when empty.
  // Never throws InterruptedException and leaves the caller's interrupt flag alone.
  void wait();

private:
  void takeFrom(ContextGroup& other);

  Dispatcher* dispatcher;
  GroupRecord contextGroup;
};

}  // namespace System
