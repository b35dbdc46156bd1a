#pragma once

// System::Dispatcher: a single-threaded scheduler of cooperative contexts (Boost.Context machine
// contexts on pooled, guard-paged stacks) over epoll, a timerfd for all timers and an eventfd for
// cross-thread wake-ups.
//
// Run order: runnable contexts run first in, first out. pushContext, Event::set and interrupt only
// queue; a switch happens in dispatch, yield, a blocking operation or when a procedure ends. Timer
// and socket completions are collected only when no context is runnable, so contexts already
// runnable resume before new completions. yield also polls for completions without blocking (a
// system call) when nothing else is runnable and on every 16th yield while some context waits for
// I/O or a timer, so a busy yielder cannot starve I/O.
//
// Remote procedures: each one handed to remoteSpawn runs exactly once, on a context of its own, in
// the order of arrival (so in posting order per thread). They are started in batches of at most
// REMOTE_BATCH, a new batch only once every procedure of the previous one has begun, and timer and
// socket completions are collected before every batch: however many are queued, the queue holds
// procedures, not contexts (only procedures that have begun and not ended hold one), and a steady
// remote stream delays a timer or a socket by about one batch. Each yield starts the next batch of
// the procedures already handed over, so up to REMOTE_BATCH of them run in one yield and a caller
// that yields repeatedly sees every one of them run.
//
// Interruption: interrupt(context) runs the context's onInterrupt procedure when one is installed
// (a blocking operation installs one while it waits, so the wait ends at once), otherwise it sets
// interruptPending, which the next blocking operation consumes by throwing InterruptedException.
// When a wait has already completed (its context is runnable again) the completion wins and the
// interrupt stays pending for the next blocking call; an interrupt is delivered exactly once.
//
// Decisions:
// - An exception escaping a context's entry procedure ends that context as if the procedure had
//   returned. InterruptedException ends it silently (the normal way of stopping a context); any
//   other exception is reported with one line on standard error and then dropped. The context
//   still leaves its group, so waiters on the group are released. (System::Context catches
//   everything itself and hands it to its owner.)
// - Capacity: every context holds a 1 MiB stack mapping with a guard page below it, two kernel
//   memory mappings, so one process holds about 32,000 contexts in all its dispatchers together
//   (vm.max_map_count, 65530 by default, less the process's other mappings). Beyond that
//   getReusableContext (and so ContextGroup::spawn and Context) throws std::runtime_error
//   "Dispatcher::getReusableContext, mmap failed, ..." (or "mprotect failed, ...") to the spawner.
//   Remote procedures that find no context stay queued in order (one line on standard error) and
//   start once contexts of this dispatcher have ended.
// - Pool: ended contexts go back to a pool. Whenever the dispatcher runs out of work (it is about
//   to block waiting for timers, sockets or remote spawns) it frees pooled contexts beyond
//   POOL_KEPT, so the memory of a burst of simultaneous contexts goes back once the burst is over.
//   (Not in yield, which must stay small enough to be inlined.)
// - Destruction (on the dispatcher's thread, from the constructing context, after every group and
//   Context has ended): procedures handed to remoteSpawn that have not started yet are dropped
//   unrun (their captured state is destroyed); remotely spawned procedures that are running are
//   interrupted and awaited. A remoteSpawn that has begun finishes before the dispatcher it posts
//   to is gone: the destructor waits for posts in progress (a poster touches the queue and the
//   wake-up descriptor after its procedure may already have run, even after that procedure ended
//   the dispatcher's thread). A remote thread must not begin remoteSpawn once destruction began.
//
// Thread-safety: remoteSpawn is the only call allowed from other threads. Everything else, and
// every Event, Timer, TcpConnection and TcpListener on this dispatcher, belongs to its thread.

#include <atomic>
#include <boost/context/detail/fcontext.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace System {

class Dispatcher;
struct NativeContext;

// The list of a context group: its contexts in spawn order and the contexts waiting for it to
// become empty (linked through NativeContext::queueNext).
struct GroupRecord {
  NativeContext* firstContext = nullptr;
  NativeContext* lastContext = nullptr;
  NativeContext* firstWaiter = nullptr;
  NativeContext* lastWaiter = nullptr;
};

// One cooperative context. Owned by its dispatcher; handed out by getReusableContext and taken
// back by pushReusableContext (or automatically when a grouped context's procedure ends).
struct NativeContext {
  bool interruptPending = false;
  NativeContext* queueNext = nullptr;  // waiter link (group waiters)
  GroupRecord* ownerGroup = nullptr;   // null outside a group
  NativeContext* previousInGroup = nullptr;
  NativeContext* nextInGroup = nullptr;
  std::function<void()> entryProcedure;
  // Installed by a blocking operation while it waits; must be idempotent. The dispatcher removes
  // it when the wait completes normally.
  std::function<void()> onInterrupt;
  // The same as a plain function and argument, for the dispatcher's own waits (no allocation, no
  // type erasure on the hot path). Takes precedence over onInterrupt.
  void (*interruptProcedure)(void*) = nullptr;
  void* interruptArgument = nullptr;

  // Internals of the dispatcher.
  Dispatcher* dispatcher = nullptr;
  void* machineContext = nullptr;  // saved Boost.Context state while suspended
  NativeContext* runNext = nullptr;
  NativeContext* poolNext = nullptr;
  bool inRunQueue = false;
  void* stackMapping = nullptr;  // null for the dispatcher's own thread context
  std::size_t stackMappingSize = 0;
  const void* stackLow = nullptr;  // bounds of the usable stack, for the address sanitizer
  std::size_t stackSize = 0;
  void* tsanFiber = nullptr;  // thread sanitizer's state of this context
  void* ehCaught = nullptr;   // per-context C++ exception-handling state
  unsigned int ehUncaught = 0;
  std::size_t allIndex = 0;  // position in the dispatcher's list of its contexts
};

// The epoll registration record of a descriptor: the epoll data pointer points to one. When an
// event arrives the dispatcher stores the bits in the waiter's `events`, clears the slot and makes
// the waiter's context runnable. A reader slot is woken by input, hang-up or error, a writer slot
// by output, hang-up, peer shutdown or error.
struct IoWaiter {
  NativeContext* context;
  bool interrupted;
  uint32_t events;
};

struct IoWaiterPair {
  IoWaiter* reader;
  IoWaiter* writer;
};

class Dispatcher {
public:
  // Makes epoll, the timer and the wake-up descriptors (all close-on-exec). The calling thread's
  // own stack becomes the first context. Throws std::runtime_error when a descriptor fails.
  Dispatcher();
  // REQUIRES: called on the dispatcher's thread from its first context, after every group and
  // Context on it is gone. See the decisions above.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  NativeContext* getCurrentContext() const { return currentContext; }
  // A context from the pool (a new one when the pool is empty). Its entryProcedure runs once it is
  // made runnable with pushContext and scheduled.
  NativeContext* getReusableContext();
  void pushReusableContext(NativeContext* context);

  // Appends the context to the run queue (no switch). A context already queued stays where it is.
  void pushContext(NativeContext* context) {
    if (context->inRunQueue) {
      return;
    }
    context->inRunQueue = true;
    context->runNext = nullptr;
    if (runTail == nullptr) {
      runHead = context;
    } else {
      runTail->runNext = context;
    }
    runTail = context;
  }
  // Suspends the current context and runs the next runnable one; when none is runnable, waits for
  // timers, sockets and remote spawns. Returns when the current context is resumed.
  void dispatch() {
    NativeContext* next = runHead;
    if (next == nullptr) {
      next = waitForRunnable();
    } else {
      popRunnable(next);
    }
    if (next != currentContext) {
      switchTo(next);
    }
  }
  // Starts the next batch of procedures already handed to remoteSpawn (and, now and then, collects
  // ready I/O), puts the caller behind the runnable contexts and runs them. Never throws; keeps the
  // caller's interruptPending.
  void yield() {
    // Polling costs a system call, so a busy yielder collects completions only every 16th time
    // (enough to keep I/O moving) or when nothing else is runnable, and before every remote batch.
    if (remoteWorkPending()) {
      yieldWithRemoteWork();
    } else if (ioWaiters != 0 && (runHead == nullptr || (++yieldCount & 15) == 0)) {
      poll(0);
    }
    NativeContext* next = runHead;
    if (next == nullptr) {
      return;
    }
    if (next == currentContext) {  // the caller had queued itself first: it simply goes on
      popRunnable(next);
      return;
    }
    pushContext(currentContext);
    popRunnable(next);
    switchTo(next);
  }

  void interrupt();
  void interrupt(NativeContext* context);
  // Returns the current context's interruptPending and clears it.
  bool interrupted();

  int getEpoll() const { return epoll; }

  // Thread-safe and without a lock. The procedure later runs as a context on the dispatcher's
  // thread (see "Remote procedures" above). Throws std::bad_alloc only, and then the procedure was
  // not taken. The dispatcher's destructor waits until every call begun has returned.
  void remoteSpawn(std::function<void()>&& procedure);

  // Remote procedures started per batch, and pooled contexts kept once the dispatcher is idle.
  static constexpr std::size_t REMOTE_BATCH = 64;
  static constexpr std::size_t POOL_KEPT = 128;
  // Contexts this dispatcher holds (running, suspended or pooled), its own thread's not counted.
  std::size_t getContextCount() const { return allContexts.size(); }

  // Internal to the dispatcher's own I/O classes: wake a context whose wait has completed (drops
  // its onInterrupt, then pushContext).
  void completeWait(NativeContext* context) {
    context->interruptProcedure = nullptr;
    if (context->onInterrupt) {
      context->onInterrupt = nullptr;
    }
    pushContext(context);
  }

  // Timer support (used by System::Timer). addTimer arms the shared timerfd; the waiter's context
  // is completed at the deadline unless removeTimer took it out first.
  struct TimerWaiter {
    NativeContext* context;
    bool done;
  };
  using TimerMap = std::multimap<uint64_t, TimerWaiter*>;
  TimerMap::iterator addTimer(uint64_t deadlineNs, TimerWaiter* waiter);
  void removeTimer(TimerMap::iterator it);
  static uint64_t monotonicNow();

  // Number of contexts blocked in I/O or timer waits; lets yield skip polling when none exists.
  void addIoWaiter() { ++ioWaiters; }
  void removeIoWaiter() { --ioWaiters; }

private:
  friend struct DispatcherAccess;

  void popRunnable(NativeContext* next) {
    runHead = next->runNext;
    if (runHead == nullptr) {
      runTail = nullptr;
    }
    next->inRunQueue = false;
  }
  struct RemoteNode;
  bool remoteWorkPending() const { return remotePending.load(std::memory_order_acquire); }
  void dropRemoteProcedures();
  void awaitPostsInProgress();
  NativeContext* waitForRunnable();
  void yieldWithRemoteWork();
  inline void switchTo(NativeContext* next);
  NativeContext* newContext();
  void releaseContext(NativeContext* context);
  void trimPool();
  void contextFinished(NativeContext* context);
  void poll(int timeoutMs);
  std::size_t startRemoteBatch();
  void processTimers();
  void rearmTimer();

  NativeContext mainContext;
  NativeContext* currentContext;
  NativeContext* runHead = nullptr;
  NativeContext* runTail = nullptr;
  NativeContext* pool = nullptr;
  std::size_t poolSize = 0;
  std::vector<NativeContext*> allContexts;  // indexed by NativeContext::allIndex

  bool destroying = false;
  int epoll = -1;
  int wakeFd = -1;
  int timerFd = -1;
  char wakeTag = 0;
  char timerTag = 0;

  TimerMap timers;
  uint64_t armedDeadline = 0;  // 0: timerfd disarmed
  std::size_t ioWaiters = 0;
  unsigned yieldCount = 0;

  // Contexts started by remoteSpawn, so the destructor can stop them.
  GroupRecord remoteGroup;

  // Remote procedures not started yet: a linked queue that posters append to with one atomic
  // exchange and the dispatcher takes from without a lock, so neither ever waits for the other
  // (under a lock, a crowd of posters kept the dispatcher waiting for tens of milliseconds).
  // remoteHead is a spent node whose successor is the oldest procedure.
  RemoteNode* remoteHead = nullptr;              // dispatcher's thread only
  std::atomic<RemoteNode*> remoteTail{nullptr};  // the newest node
  std::atomic<bool> remotePending{false};        // set by every poster, cleared when the queue is empty
  std::atomic<unsigned> postsInProgress{0};      // remoteSpawn calls begun and not yet returned
  std::size_t remoteNotBegun = 0;  // contexts of the last batch still waiting for their first run
  bool remoteStalled = false;      // no context could be made for the next remote procedure
};

namespace detail {
// The calling thread's C++ exception-handling globals, fetched once per thread (initial-exec TLS:
// one load on the switch path).
extern __thread void* threadExceptionState __attribute__((tls_model("initial-exec")));
void* loadThreadExceptionState();
}  // namespace detail

// Layout of the C++ runtime's per-thread exception state (libstdc++ and libc++abi agree). Each
// context keeps its own copy, so a context suspended inside a catch handler does not see the
// exceptions of another context.
struct DispatcherExceptionState {
  void* caughtExceptions;
  unsigned int uncaughtExceptions;
};

#ifdef QUORVEL_TSAN
extern "C" void* __tsan_get_current_fiber(void);
extern "C" void* __tsan_create_fiber(unsigned flags);
extern "C" void __tsan_destroy_fiber(void* fiber);
extern "C" void __tsan_switch_to_fiber(void* fiber, unsigned flags);
#endif

#ifdef QUORVEL_ASAN
extern "C" void __sanitizer_start_switch_fiber(void** fakeStackSave, const void* bottom, std::size_t size);
extern "C" void __sanitizer_finish_switch_fiber(void* fakeStackSave, const void** bottomOld,
                                                std::size_t* sizeOld);
#endif

// Inline so that a switch adds no call frames of its own: every return after a stack switch is
// mispredicted, so the depth between a blocking call and the jump is what a switch costs.
inline void Dispatcher::switchTo(NativeContext* next) {
  NativeContext* from = currentContext;
  currentContext = next;
  void* state = detail::threadExceptionState;
  if (state == nullptr) {
    state = detail::loadThreadExceptionState();
  }
  auto* eh = static_cast<DispatcherExceptionState*>(state);
  from->ehCaught = eh->caughtExceptions;
  from->ehUncaught = eh->uncaughtExceptions;
  eh->caughtExceptions = next->ehCaught;
  eh->uncaughtExceptions = next->ehUncaught;
#ifdef QUORVEL_ASAN
  void* fakeStack = nullptr;
  __sanitizer_start_switch_fiber(&fakeStack, next->stackLow, next->stackSize);
#endif
#ifdef QUORVEL_TSAN
  // Each context has its own call chain in the sanitizer; without this they would share one.
  __tsan_switch_to_fiber(next->tsanFiber, 0);
#endif
  boost::context::detail::transfer_t transfer =
      boost::context::detail::jump_fcontext(next->machineContext, from);
  auto* previous = static_cast<NativeContext*>(transfer.data);
  previous->machineContext = transfer.fctx;
#ifdef QUORVEL_ASAN
  __sanitizer_finish_switch_fiber(fakeStack, &previous->stackLow, &previous->stackSize);
#endif
}

}  // namespace System
