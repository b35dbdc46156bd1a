#include "dispatcher/Dispatcher.h"

#include <cxxabi.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>

#include "System/InterruptedException.h"
#include "dispatcher/ErrorMessage.h"

#ifdef QUORVEL_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace System {

namespace {

namespace bc = boost::context::detail;

// Usable stack per context; one extra page below it stays inaccessible to catch overflows.
constexpr std::size_t STACK_SIZE = 1024 * 1024;

inline void* ehGlobals() {
  return abi::__cxa_get_globals();
}

std::runtime_error systemError(const char* what) {
  return std::runtime_error(std::string("Dispatcher::") + what + " failed, " + lastErrorMessage());
}

}  // namespace

namespace detail {
__thread void* threadExceptionState __attribute__((tls_model("initial-exec"))) = nullptr;
void* loadThreadExceptionState() {
  return threadExceptionState = ehGlobals();
}
}  // namespace detail

struct DispatcherAccess {
  static void contextMain(bc::transfer_t transfer) {
    NativeContext* from = static_cast<NativeContext*>(transfer.data);
    from->machineContext = transfer.fctx;
#ifdef QUORVEL_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &from->stackLow, &from->stackSize);
#endif
    Dispatcher* dispatcher = from->dispatcher;
    NativeContext* self = dispatcher->currentContext;
    for (;;) {
      run(self);
      dispatcher->contextFinished(self);
      dispatcher->dispatch();  // resumed when the context is reused
    }
  }

  static void run(NativeContext* self) {
    Dispatcher* dispatcher = self->dispatcher;
    if (self->ownerGroup == &dispatcher->remoteGroup) {
      --dispatcher->remoteNotBegun;
    }
    try {
      self->entryProcedure();
    } catch (const InterruptedException&) {
      // The usual way to stop a context: it ends quietly.
    } catch (const std::exception& e) {
      // Nobody can receive it (a Context<T> catches its own); report it rather than lose it.
      std::fprintf(stderr, "System::Dispatcher: context procedure ended with an exception: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "System::Dispatcher: context procedure ended with an unknown exception\n");
    }
    self->entryProcedure = nullptr;  // release the captures now, not at the next reuse
    self->onInterrupt = nullptr;
    self->interruptProcedure = nullptr;
    self->interruptPending = false;
  }
};

struct Dispatcher::RemoteNode {
  std::atomic<RemoteNode*> next{nullptr};
  std::function<void()> procedure;
};

Dispatcher::Dispatcher() : currentContext(&mainContext) {
  std::unique_ptr<RemoteNode> firstNode(new RemoteNode);
  mainContext.dispatcher = this;
#ifdef QUORVEL_TSAN
  mainContext.tsanFiber = __tsan_get_current_fiber();
#endif
  epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll == -1) {
    throw systemError("Dispatcher, epoll_create1");
  }
  wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (wakeFd == -1 || timerFd == -1) {
    auto error = systemError(wakeFd == -1 ? "Dispatcher, eventfd" : "Dispatcher, timerfd_create");
    if (wakeFd != -1) ::close(wakeFd);
    if (timerFd != -1) ::close(timerFd);
    ::close(epoll);
    throw error;
  }
  epoll_event wakeEvent{};
  wakeEvent.events = EPOLLIN;
  wakeEvent.data.ptr = &wakeTag;
  epoll_event timerEvent{};
  timerEvent.events = EPOLLIN;
  timerEvent.data.ptr = &timerTag;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, wakeFd, &wakeEvent) == -1 ||
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, timerFd, &timerEvent) == -1) {
    auto error = systemError("Dispatcher, epoll_ctl");
    ::close(wakeFd);
    ::close(timerFd);
    ::close(epoll);
    throw error;
  }
  remoteHead = firstNode.release();
  remoteTail.store(remoteHead, std::memory_order_relaxed);
}

Dispatcher::~Dispatcher() {
  destroying = true;
  awaitPostsInProgress();
  dropRemoteProcedures();
  // Stop remotely spawned contexts that are still running and wait for them.
  while (remoteGroup.firstContext != nullptr && currentContext == &mainContext) {
    for (NativeContext* c = remoteGroup.firstContext; c != nullptr; c = c->nextInGroup) {
      interrupt(c);
    }
    mainContext.queueNext = nullptr;
    if (remoteGroup.firstWaiter == nullptr) {
      remoteGroup.firstWaiter = &mainContext;
    } else {
      remoteGroup.lastWaiter->queueNext = &mainContext;
    }
    remoteGroup.lastWaiter = &mainContext;
    dispatch();
  }
  while (!allContexts.empty()) {
    releaseContext(allContexts.back());
  }
  // A poster whose procedure has already run may still be about to write the wake-up: the
  // descriptor must not close (and its number go to another file) under it.
  awaitPostsInProgress();
  dropRemoteProcedures();
  ::close(wakeFd);
  ::close(timerFd);
  ::close(epoll);
  delete remoteHead;
}

void Dispatcher::awaitPostsInProgress() {
  // A post is a few instructions and one write, never a wait, so spinning ends quickly.
  while (postsInProgress.load(std::memory_order_acquire) != 0) {
    std::this_thread::yield();
  }
}

void Dispatcher::dropRemoteProcedures() {
  while (RemoteNode* next = remoteHead->next.load(std::memory_order_acquire)) {
    delete remoteHead;
    remoteHead = next;
    next->procedure = nullptr;  // its captured state goes now
  }
}

NativeContext* Dispatcher::newContext() {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t mappingSize = STACK_SIZE + page;
  void* mapping = ::mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) {
    throw systemError("getReusableContext, mmap");
  }
  if (::mprotect(mapping, page, PROT_NONE) == -1) {  // guard page below the stack
    auto error = systemError("getReusableContext, mprotect");
    ::munmap(mapping, mappingSize);
    throw error;
  }
#ifdef QUORVEL_ASAN
  // The range may have held another dispatcher's stacks, whose abandoned frames left poison.
  __asan_unpoison_memory_region(static_cast<char*>(mapping) + page, STACK_SIZE);
#endif
  auto* context = new NativeContext;
  context->dispatcher = this;
  context->stackMapping = mapping;
  context->stackMappingSize = mappingSize;
  context->stackLow = static_cast<char*>(mapping) + page;
  context->stackSize = STACK_SIZE;
#ifdef QUORVEL_TSAN
  context->tsanFiber = __tsan_create_fiber(0);
#endif
  context->machineContext = bc::make_fcontext(static_cast<char*>(mapping) + mappingSize, STACK_SIZE,
                                              &DispatcherAccess::contextMain);
  context->allIndex = allContexts.size();
  allContexts.push_back(context);
  return context;
}

// Frees a context that is not running (it is suspended at the end of its procedure or never ran);
// its stack frames are discarded, which is safe because none of them holds anything to destroy.
void Dispatcher::releaseContext(NativeContext* context) {
#ifdef QUORVEL_ASAN
  // Suspended frames keep their redzones poisoned; clear them before the range is reused.
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  __asan_unpoison_memory_region(static_cast<char*>(context->stackMapping) + page,
                                context->stackMappingSize - page);
#endif
  ::munmap(context->stackMapping, context->stackMappingSize);
#ifdef QUORVEL_TSAN
  __tsan_destroy_fiber(context->tsanFiber);
#endif
  NativeContext* moved = allContexts.back();
  moved->allIndex = context->allIndex;
  allContexts[context->allIndex] = moved;
  allContexts.pop_back();
  delete context;
}

void Dispatcher::trimPool() {
  // The most recently used contexts (warm stacks) are at the head; keep those. The running
  // context may itself be pooled (it ended and is looking for work): it stays.
  std::size_t kept = 0;
  NativeContext** link = &pool;
  while (*link != nullptr) {
    NativeContext* context = *link;
    if (kept < POOL_KEPT || context == currentContext) {
      ++kept;
      link = &context->poolNext;
      continue;
    }
    *link = context->poolNext;
    --poolSize;
    releaseContext(context);
  }
}

NativeContext* Dispatcher::getReusableContext() {
  if (pool == nullptr) {
    return newContext();
  }
  NativeContext* context = pool;
  pool = context->poolNext;
  context->poolNext = nullptr;
  --poolSize;
  return context;
}

void Dispatcher::pushReusableContext(NativeContext* context) {
  context->poolNext = pool;
  pool = context;
  ++poolSize;
}

NativeContext* Dispatcher::waitForRunnable() {
  for (;;) {
    if (runHead != nullptr) {
      NativeContext* next = runHead;
      popRunnable(next);
      return next;
    }
    if (remoteWorkPending()) {
      // Timers and sockets get their turn before every batch, so a remote stream cannot starve
      // them; their contexts run ahead of the batch.
      if (ioWaiters != 0) {
        poll(0);
      }
      if (startRemoteBatch() != 0 || runHead != nullptr) {
        continue;
      }
      // No context could be made: wait until something ends or arrives.
    } else if (poolSize > POOL_KEPT) {
      trimPool();
    }
    poll(-1);
  }
}

void Dispatcher::yieldWithRemoteWork() {
  if (remoteNotBegun != 0) {
    // The last batch is still queued and runs in this turn; poll as an ordinary yield would.
    if (ioWaiters != 0 && (++yieldCount & 15) == 0) {
      poll(0);
    }
    return;
  }
  // Completions first: their contexts run ahead of the batch.
  if (ioWaiters != 0) {
    poll(0);
  }
  startRemoteBatch();
}

void Dispatcher::interrupt() {
  interrupt(currentContext);
}

void Dispatcher::interrupt(NativeContext* context) {
  if (context->interruptProcedure != nullptr) {
    context->interruptProcedure(context->interruptArgument);
  } else if (context->onInterrupt) {
    context->onInterrupt();
  } else {
    context->interruptPending = true;
  }
}

bool Dispatcher::interrupted() {
  bool pending = currentContext->interruptPending;
  currentContext->interruptPending = false;
  return pending;
}

void Dispatcher::remoteSpawn(std::function<void()>&& procedure) {
  auto* node = new RemoteNode;
  node->procedure = std::move(procedure);
  // Counted before the procedure is linked, so the dispatcher cannot have run it (and its thread
  // gone on to the destructor) without seeing this post in progress.
  postsInProgress.fetch_add(1, std::memory_order_seq_cst);
  // Between the exchange and the link the queue ends at `previous` for the dispatcher; it takes
  // this node (and any after it) once the link is made, or after the wake-up below.
  RemoteNode* previous = remoteTail.exchange(node, std::memory_order_acq_rel);
  previous->next.store(node, std::memory_order_release);
  if (!remotePending.exchange(true, std::memory_order_acq_rel)) {
    uint64_t one = 1;
    // The counter cannot overflow here; a failure would only delay the wake-up to the next poll.
    [[maybe_unused]] ssize_t written = ::write(wakeFd, &one, sizeof(one));
  }
  postsInProgress.fetch_sub(1, std::memory_order_release);
}

std::size_t Dispatcher::startRemoteBatch() {
  if (remoteNotBegun != 0) {
    return 0;  // the previous batch first; so the queue never turns into contexts faster than they run
  }
  if (destroying) {
    dropRemoteProcedures();
    return 0;
  }
  std::size_t started = 0;
  while (started != REMOTE_BATCH) {
    RemoteNode* next = remoteHead->next.load(std::memory_order_acquire);
    if (next == nullptr) {
      // Empty: clear the flag, then look again. A poster linking meanwhile is either seen now or
      // finds the flag clear and wakes the dispatcher.
      remotePending.exchange(false, std::memory_order_acq_rel);
      next = remoteHead->next.load(std::memory_order_acquire);
      if (next == nullptr) {
        break;
      }
      remotePending.store(true, std::memory_order_relaxed);
    }
    NativeContext* context;
    try {
      context = getReusableContext();
    } catch (const std::exception& e) {
      // Out of memory mappings (see Capacity): the procedure keeps its place in the queue.
      if (!remoteStalled) {
        std::fprintf(stderr,
                     "System::Dispatcher: no context for a remote procedure (%s); it waits until "
                     "contexts end\n",
                     e.what());
        remoteStalled = true;
      }
      break;
    }
    remoteStalled = false;
    context->interruptPending = false;
    context->ownerGroup = &remoteGroup;
    context->nextInGroup = nullptr;
    context->previousInGroup = remoteGroup.lastContext;
    if (remoteGroup.lastContext == nullptr) {
      remoteGroup.firstContext = context;
    } else {
      remoteGroup.lastContext->nextInGroup = context;
    }
    remoteGroup.lastContext = context;
    context->entryProcedure = std::move(next->procedure);
    delete remoteHead;
    remoteHead = next;
    ++started;
    pushContext(context);
  }
  remoteNotBegun = started;
  return started;
}

void Dispatcher::contextFinished(NativeContext* context) {
  GroupRecord* group = context->ownerGroup;
  if (group == nullptr) {
    return;  // owned by a System::Context, which gives it back
  }
  if (context->previousInGroup != nullptr) {
    context->previousInGroup->nextInGroup = context->nextInGroup;
  } else {
    group->firstContext = context->nextInGroup;
  }
  if (context->nextInGroup != nullptr) {
    context->nextInGroup->previousInGroup = context->previousInGroup;
  } else {
    group->lastContext = context->previousInGroup;
  }
  if (group->firstContext == nullptr) {
    NativeContext* waiter = group->firstWaiter;
    group->firstWaiter = nullptr;
    group->lastWaiter = nullptr;
    while (waiter != nullptr) {
      NativeContext* next = waiter->queueNext;
      waiter->queueNext = nullptr;
      pushContext(waiter);
      waiter = next;
    }
  }
  context->ownerGroup = nullptr;
  context->previousInGroup = nullptr;
  context->nextInGroup = nullptr;
  pushReusableContext(context);
}

void Dispatcher::poll(int timeoutMs) {
  epoll_event events[64];
  int count = ::epoll_wait(epoll, events, 64, timeoutMs);
  if (count == -1) {
    if (errno == EINTR) {
      return;
    }
    throw systemError("dispatch, epoll_wait");
  }
  for (int i = 0; i < count; ++i) {
    void* tag = events[i].data.ptr;
    if (tag == &wakeTag) {
      uint64_t value;
      [[maybe_unused]] ssize_t got = ::read(wakeFd, &value, sizeof(value));  // resets the level
      continue;
    }
    if (tag == &timerTag) {
      processTimers();
      continue;
    }
    auto* pair = static_cast<IoWaiterPair*>(tag);
    const uint32_t bits = events[i].events;
    if (pair->reader != nullptr && (bits & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
      IoWaiter* waiter = pair->reader;
      pair->reader = nullptr;
      waiter->events = bits;
      completeWait(waiter->context);
    }
    if (pair->writer != nullptr && (bits & (EPOLLOUT | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
      IoWaiter* waiter = pair->writer;
      pair->writer = nullptr;
      waiter->events = bits;
      completeWait(waiter->context);
    }
  }
}

uint64_t Dispatcher::monotonicNow() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

Dispatcher::TimerMap::iterator Dispatcher::addTimer(uint64_t deadlineNs, TimerWaiter* waiter) {
  auto it = timers.emplace(deadlineNs, waiter);
  if (it == timers.begin()) {
    rearmTimer();
  }
  return it;
}

void Dispatcher::removeTimer(TimerMap::iterator it) {
  // The timerfd stays armed; an early expiry finds nothing due and re-arms for the next deadline.
  timers.erase(it);
}

void Dispatcher::processTimers() {
  uint64_t expirations;
  [[maybe_unused]] ssize_t got = ::read(timerFd, &expirations, sizeof(expirations));
  armedDeadline = 0;
  const uint64_t now = monotonicNow();
  while (!timers.empty() && timers.begin()->first <= now) {
    TimerWaiter* waiter = timers.begin()->second;
    timers.erase(timers.begin());
    waiter->done = true;
    completeWait(waiter->context);
  }
  rearmTimer();
}

void Dispatcher::rearmTimer() {
  uint64_t deadline = timers.empty() ? 0 : timers.begin()->first;
  if (deadline == armedDeadline) {
    return;
  }
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(deadline / 1000000000u);
  when.it_value.tv_nsec = static_cast<long>(deadline % 1000000000u);
  if (::timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &when, nullptr) == -1) {
    throw systemError("Timer, timerfd_settime");
  }
  armedDeadline = deadline;
}

}  // namespace System
