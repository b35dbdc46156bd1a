// Context groups and the interruption model: spawning, interrupting and waiting, which blocking
// operations end in InterruptedException (while blocked and at entry), and nested spawns.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdint>

#include "System/Context.h"
#include "System/ContextGroup.h"
#include "System/InterruptedException.h"
#include "System/Ipv4Address.h"
#include "System/TcpConnector.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/Event.h"
#include "dispatcher/TcpConnection.h"
#include "dispatcher/TcpListener.h"
#include "dispatcher/Timer.h"

using namespace System;

// Checks that a timer which expires while the thread is held up does not stop an event from waking
// the test body. Both contexts start once e.wait() gives up the thread, and they are declared
// after e because they must be destroyed before the event they refer to.
TEST(ContextGroupTests, testHangingUp) {
  Dispatcher dispatcher;
  Event e(dispatcher);
  Context<> context(dispatcher, [&] { Timer(dispatcher).sleep(std::chrono::milliseconds(100)); });
  Context<> contextSecond(dispatcher, [&] {
    struct timespec rqtp = {1, 0};
    // nanosleep blocks the whole thread and not just this context, so no other context can run for
    // 1 s. The 100 ms timer is then about 900 ms overdue when the event is set.
    nanosleep(&rqtp, nullptr);
    e.set();
    dispatcher.yield();
  });

  e.wait();
}

// The context yields before it sets the flag, so a wait() that returned at the first switch back
// would leave contextFinished false.
TEST(ContextGroupTests, ContextGroupWaitIsWaiting) {
  Dispatcher dispatcher;
  bool contextFinished = false;
  ContextGroup cg1(dispatcher);
  cg1.spawn([&] {
    dispatcher.yield();
    contextFinished = true;
  });

  cg1.wait();
  ASSERT_TRUE(contextFinished);
}

// Spawning only queues the context, so the interrupt arrives before its body has begun and has to
// be kept until then. The body calls no blocking operation, which is why the interrupt shows up as
// a flag and not as an exception.
TEST(ContextGroupTests, ContextGroupInterruptIsInterrupting) {
  Dispatcher dispatcher;
  bool interrupted = false;
  ContextGroup cg1(dispatcher);
  cg1.spawn([&] { interrupted = dispatcher.interrupted(); });

  cg1.interrupt();
  cg1.wait();
  ASSERT_TRUE(interrupted);
}

// The inner scope makes the group's destructor run before the assertions. The first flag shows
// that the destructor interrupts, and the second, set after a 100 ms sleep, shows that it also
// waits for the context to end.
TEST(ContextGroupTests, ContextGroupDestructorIsInterrupt_Waitable) {
  Dispatcher dispatcher;
  bool interrupted = false;
  bool contextFinished = false;
  {
    ContextGroup cg1(dispatcher);
    cg1.spawn([&] {
      // Reading the flag consumes the destructor's interrupt, so the sleep runs to its end.
      interrupted = dispatcher.interrupted();
      Timer(dispatcher).sleep(std::chrono::milliseconds(100));
      contextFinished = true;
    });
  }

  ASSERT_TRUE(interrupted);
  ASSERT_TRUE(contextFinished);
}

// The next four checks let the operation block (one yield) before the group's destructor
// interrupts it.
TEST(ContextGroupTests, TimerIsContextIntrerruptible) {
  Dispatcher dispatcher;
  bool interrupted = false;
  {
    ContextGroup cg1(dispatcher);
    cg1.spawn([&] {
      try {
        Timer(dispatcher).sleep(std::chrono::milliseconds(1000));
      } catch (InterruptedException&) {
        interrupted = true;
      }
    });

    // Runs the context up to its sleep. Without this yield the interrupt would already be pending
    // when sleep is called, which is the separate case checked further down.
    dispatcher.yield();
  }

  ASSERT_TRUE(interrupted);
}

TEST(ContextGroupTests, ListenerAcceptIsContextIntrerruptible) {
  Dispatcher dispatcher;
  bool interrupted = false;
  {
    ContextGroup cg1(dispatcher);
    cg1.spawn([&] {
      try {
        // The listener is a temporary, so unwinding destroys it before the handler runs. The later
        // checks that use the same port depend on it having been released.
        TcpListener(dispatcher, Ipv4Address("0.0.0.0"), 12345).accept();
      } catch (InterruptedException&) {
        interrupted = true;
      }
    });

    dispatcher.yield();
  }

  ASSERT_TRUE(interrupted);
}

// Nothing listens on the port: the interrupt must reach the connect before the refusal does.
TEST(ContextGroupTests, ConnectorConnectIsContextIntrerruptible) {
  Dispatcher dispatcher;
  bool interrupted = false;
  {
    ContextGroup cg1(dispatcher);
    cg1.spawn([&] {
      try {
        TcpConnector(dispatcher).connect(Ipv4Address("127.0.0.1"), 12345);
      } catch (InterruptedException&) {
        interrupted = true;
      }
    });

    dispatcher.yield();
  }

  ASSERT_TRUE(interrupted);
}

// Needs a connected pair, so the group holds an accepting and a connecting context. The accepting
// one is spawned first so that the port is listening when the other connects.
TEST(ContextGroupTests, ConnectionReadIsContextIntrerruptible) {
  Dispatcher dispatcher;
  bool interrupted = false;
  Event event(dispatcher);
  {
    ContextGroup cg1(dispatcher);
    cg1.spawn([&] {
      try {
        auto conn = TcpListener(dispatcher, Ipv4Address("0.0.0.0"), 12345).accept();
        // Keeps the peer's connection open and silent for 1 s, so the read has neither data nor an
        // end of stream to return with and stays blocked until the interrupt.
        Timer(dispatcher).sleep(std::chrono::milliseconds(1000));
        conn.write(nullptr, 0);
      } catch (InterruptedException&) {
      }
    });

    cg1.spawn([&] {
      try {
        auto conn = TcpConnector(dispatcher).connect(Ipv4Address("127.0.0.1"), 12345);
        event.set();
        uint8_t a[10];
        conn.read(a, 10);
        conn.write(nullptr, 0);
      } catch (InterruptedException&) {
        interrupted = true;
      }
    });

    // Waits until the connection exists. An interrupt that landed in connect would set the same
    // flag without the read ever being reached. The yield that follows lets the context go on from
    // event.set() into the read.
    event.wait();
    dispatcher.yield();
  }

  ASSERT_TRUE(interrupted);
}

// The next five checks destroy the group before its contexts first run (or while they sit in the
// run queue), so the interrupt is pending when the operation is called.
TEST(ContextGroupTests, TimerSleepIsThrowingWhenCurrentContextIsInterrupted) {
  Dispatcher dispatcher;
  bool interrupted = false;
  {
    ContextGroup cg1(dispatcher);
    cg1.spawn([&] {
      try {
        // Nothing reads dispatcher.interrupted() before this call, since reading would clear the
        // pending interrupt and the sleep would then last its full 1000 ms.
        Timer(dispatcher).sleep(std::chrono::milliseconds(1000));
      } catch (InterruptedException&) {
        interrupted = true;
      }
    });
  }

  ASSERT_TRUE(interrupted);
}

TEST(ContextGroupTests, ListenerAcceptIsThrowingWhenCurrentContextIsInterrupted) {
  Dispatcher dispatcher;
  bool interrupted = false;
  {
    ContextGroup cg1(dispatcher);
    cg1.spawn([&] {
      try {
        TcpListener(dispatcher, Ipv4Address("0.0.0.0"), 12345).accept();
      } catch (InterruptedException&) {
        interrupted = true;
      }
    });
  }

  ASSERT_TRUE(interrupted);
}

TEST(ContextGroupTests, ConnectorConnectIsThrowingWhenCurrentContextIsInterrupted) {
  Dispatcher dispatcher;
  bool interrupted = false;
  {
    ContextGroup cg1(dispatcher);
    cg1.spawn([&] {
      try {
        // The pending interrupt has to end the call at entry, so whether anything listens on the
        // port plays no part here, unlike in the check that interrupts a blocked connect.
        TcpConnector(dispatcher).connect(Ipv4Address("127.0.0.1"), 12345);
      } catch (InterruptedException&) {
        interrupted = true;
      }
    });
  }

  ASSERT_TRUE(interrupted);
}

TEST(ContextGroupTests, ConnectionReadIsThrowingWhenCurrentContextIsInterrupted) {
  Dispatcher dispatcher;
  bool interrupted = false;
  Event event(dispatcher);
  {
    ContextGroup cg1(dispatcher);
    cg1.spawn([&] {
      try {
        auto conn = TcpListener(dispatcher, Ipv4Address("0.0.0.0"), 12345).accept();
        conn.write(nullptr, 0);
      } catch (InterruptedException&) {
      }
    });

    cg1.spawn([&] {
      try {
        auto conn = TcpConnector(dispatcher).connect(Ipv4Address("127.0.0.1"), 12345);
        event.set();
        // Goes back to the run queue so that the test body can wake from event.wait() and destroy
        // the group. The context resumes with the interrupt pending, and since yield leaves the
        // flag set, it is the read that throws.
        dispatcher.yield();
        uint8_t a[10];
        conn.read(a, 10);
        conn.write(nullptr, 0);
      } catch (InterruptedException&) {
        interrupted = true;
      }
    });

    event.wait();
  }

  ASSERT_TRUE(interrupted);
}

TEST(ContextGroupTests, ConnectionWriteIsThrowingWhenCurrentContextIsInterrupted) {
  Dispatcher dispatcher;
  bool interrupted = false;
  Event event(dispatcher);
  {
    ContextGroup cg1(dispatcher);
    cg1.spawn([&] {
      try {
        auto conn = TcpListener(dispatcher, Ipv4Address("0.0.0.0"), 12345).accept();
        conn.write(nullptr, 0);
      } catch (InterruptedException&) {
      }
    });

    cg1.spawn([&] {
      try {
        auto conn = TcpConnector(dispatcher).connect(Ipv4Address("127.0.0.1"), 12345);
        event.set();
        dispatcher.yield();
        // A write of zero bytes has nothing to transfer, so the exception has to come from the
        // check for a pending interrupt at entry.
        conn.write(nullptr, 0);
      } catch (InterruptedException&) {
        interrupted = true;
      }
    });

    event.wait();
  }

  ASSERT_TRUE(interrupted);
}

// No group and no interrupt() call takes part: leaving the scope must end the sleep. The context
// is declared after the dispatcher it runs on and is therefore destroyed first, while interrupted
// lives outside the block so that it can still be read.
TEST(ContextGroupTests, DispatcherInterruptIsInterrupting) {
  bool interrupted = false;
  {
    Dispatcher dispatcher;
    Context<> context(dispatcher, [&] {
      try {
        Timer(dispatcher).sleep(std::chrono::milliseconds(1000));
      } catch (InterruptedException&) {
        interrupted = true;
      }
    });

    dispatcher.yield();
  }

  ASSERT_TRUE(interrupted);
}

TEST(ContextGroupTests, DispatcherInterruptSetsFlag) {
  Dispatcher dispatcher;
  Context<> context(dispatcher, [&] {
    try {
      Timer(dispatcher).sleep(std::chrono::milliseconds(10));
    } catch (InterruptedException&) {
    }
  });

  // Marks the context that is running, here the test body itself, and not the one spawned above.
  dispatcher.interrupt();
  dispatcher.yield();
  // The flag has survived the yield, which neither throws nor clears it. The first reading returns
  // true and resets it, so the second returns false; swapping or merging the two assertions would
  // lose that.
  ASSERT_TRUE(dispatcher.interrupted());
  ASSERT_FALSE(dispatcher.interrupted());
}

TEST(ContextGroupTests, ContextGroupIsWaitingIncludigNestedSpawns) {
  Dispatcher dispatcher;
  bool contextFinished = false;
  bool nestedContextFinished = false;
  ContextGroup cg1(dispatcher);
  cg1.spawn([&] {
    try {
      // Joins the group while the test body is already inside cg1.wait(). The nested context
      // starts once the outer one sleeps, so its equal 100 ms end later, and a wait that covered
      // just the first context would miss it. It refers to variables of the test body alone, so it
      // may outlive the outer lambda's body.
      cg1.spawn([&] {
        try {
          Timer(dispatcher).sleep(std::chrono::milliseconds(100));
          nestedContextFinished = true;
        } catch (InterruptedException&) {
        }
      });

      Timer(dispatcher).sleep(std::chrono::milliseconds(100));
      contextFinished = true;
    } catch (InterruptedException&) {
    }
  });

  cg1.wait();
  ASSERT_TRUE(contextFinished);
  ASSERT_TRUE(nestedContextFinished);
}

TEST(ContextGroupTests, ContextGroupIsWaitingNestedSpawnsEvenThoughItWasInterrupted) {
  Dispatcher dispatcher;
  bool contextFinished = false;
  bool nestedContextFinished = false;
  {
    ContextGroup cg1(dispatcher);
    cg1.spawn([&] {
      try {
        Timer(dispatcher).sleep(std::chrono::milliseconds(100));
        contextFinished = true;
      } catch (InterruptedException&) {
        // Spawned after the group's interrupt: starts with a clear flag and sleeps in full.
        cg1.spawn([&] {
          try {
            Timer(dispatcher).sleep(std::chrono::milliseconds(100));
            nestedContextFinished = true;
          } catch (InterruptedException&) {
          }
        });
      }
    });

    // Brings the outer context into its sleep, so that the destructor's interrupt throws there and
    // the handler spawns the nested context while the destructor is waiting.
    dispatcher.yield();
  }

  // False proves that the interrupt cut the first sleep short. The nested flag is true only if the
  // destructor went on waiting for a context added after its interrupt, through that context's
  // whole 100 ms.
  ASSERT_FALSE(contextFinished);
  ASSERT_TRUE(nestedContextFinished);
}
