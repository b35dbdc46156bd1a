// System::Ipv4Resolver: dotted text and "localhost" resolve, what the system look-up cannot
// resolve fails, and an interrupted context gets InterruptedException without spoiling the
// resolver. Runs inside the namespace of tools/netns-run.sh, where look-ups stay local.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "System/AddressPrinter.h"
#include "System/ContextGroup.h"
#include "System/InterruptedException.h"
#include "System/Ipv4Address.h"
#include "System/Ipv4Resolver.h"
#include "dispatcher/Dispatcher.h"

using namespace System;

class Ipv4ResolverTests : public testing::Test {
public:
  Ipv4ResolverTests() : contextGroup(dispatcher), resolver(dispatcher) {}

protected:
  Dispatcher dispatcher;
  ContextGroup contextGroup;
  Ipv4Resolver resolver;
};

TEST_F(Ipv4ResolverTests, start) {
  contextGroup.spawn([&] { ASSERT_NO_THROW(Ipv4Resolver(dispatcher).resolve("localhost")); });
  contextGroup.wait();
}

TEST_F(Ipv4ResolverTests, stop) {
  contextGroup.spawn([&] {
    contextGroup.interrupt();
    ASSERT_THROW(resolver.resolve("localhost"), InterruptedException);
  });

  contextGroup.wait();
}

TEST_F(Ipv4ResolverTests, interruptWhileResolving) {
  contextGroup.spawn([&] { ASSERT_THROW(resolver.resolve("localhost"), InterruptedException); });

  contextGroup.interrupt();
  contextGroup.wait();
}

TEST_F(Ipv4ResolverTests, reuseAfterInterrupt) {
  contextGroup.spawn([&] { ASSERT_THROW(resolver.resolve("localhost"), InterruptedException); });

  contextGroup.interrupt();
  contextGroup.wait();

  contextGroup.spawn([&] { ASSERT_NO_THROW(resolver.resolve("localhost")); });

  contextGroup.wait();
}

TEST_F(Ipv4ResolverTests, resolve) {
  for (const char* text : {"0.0.0.0", "1.2.3.4", "127.0.0.1", "254.253.252.251", "255.255.255.255"}) {
    ASSERT_EQ(Ipv4Address(text), resolver.resolve(text));
  }

  ASSERT_EQ(Ipv4Address("127.0.0.1"), resolver.resolve("localhost"));

  // Neither numeric addresses nor names the look-up knows; the parser's other rejects
  // ("0.0.0.00", "01.0.0.0", ...) are numbers to the system look-up and are not listed.
  for (const char* text :
       {".0.0.0.0", "0..0.0.0", "0.0.0.", "0.0.0.0.0", "0.0.0.256", "256.0.0.0", "invalid"}) {
    ASSERT_THROW(resolver.resolve(text), std::runtime_error) << text;
  }
}
