#pragma once

#include <string>

#include "System/Ipv4Address.h"

namespace System {

class Dispatcher;

// Resolves a host name or dotted text to one IPv4 address. The look-up blocks the dispatcher's
// whole thread (other contexts do not run meanwhile). Movable; a default-made or moved-from
// resolver must not be used.
class Ipv4Resolver {
public:
  Ipv4Resolver();
  explicit Ipv4Resolver(Dispatcher& dispatcher);
  Ipv4Resolver(const Ipv4Resolver&) = delete;
  Ipv4Resolver(Ipv4Resolver&& other) noexcept;
  ~Ipv4Resolver();
  Ipv4Resolver& operator=(const Ipv4Resolver&) = delete;
  Ipv4Resolver& operator=(Ipv4Resolver&& other) noexcept;

  // Throws InterruptedException (before any look-up) when the caller has been interrupted, and
  // std::runtime_error "Ipv4Resolver::resolve, getaddrinfo failed, ..." when the look-up fails.
  // With several results, one is picked uniformly at random.
  Ipv4Address resolve(const std::string& host);

private:
  Dispatcher* dispatcher;
};

}  // namespace System
