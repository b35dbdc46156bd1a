/*
 * Asks the system resolver for IPv4 results, counts the returned list, walks to a randomly drawn
 * entry and copies its address out. The dispatcher is used only to test for an interruption before
 * the look-up, so moving a resolver transfers just that pointer. The list is freed after the
 * address has been taken from it.
 */
#include "System/Ipv4Resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <random>
#include <stdexcept>

#include "System/InterruptedException.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/ErrorMessage.h"

namespace System {

Ipv4Resolver::Ipv4Resolver() : dispatcher(nullptr) {}

Ipv4Resolver::Ipv4Resolver(Dispatcher& dispatcher) : dispatcher(&dispatcher) {}

Ipv4Resolver::Ipv4Resolver(Ipv4Resolver&& other) noexcept : dispatcher(other.dispatcher) {
  other.dispatcher = nullptr;
}

Ipv4Resolver::~Ipv4Resolver() {}

Ipv4Resolver& Ipv4Resolver::operator=(Ipv4Resolver&& other) noexcept {
  dispatcher = other.dispatcher;
  other.dispatcher = nullptr;
  return *this;
}

Ipv4Address Ipv4Resolver::resolve(const std::string& host) {
  if (dispatcher->interrupted()) {
    throw InterruptedException();
  }
  addrinfo hints{};
  // Asking for AF_INET only is what makes the sockaddr_in cast below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* addressInfos = nullptr;
  int result = ::getaddrinfo(host.c_str(), nullptr, &hints, &addressInfos);
  if (result != 0) {
    throw std::runtime_error("Ipv4Resolver::resolve, getaddrinfo failed, " + errorMessage(result));
  }
  std::size_t count = 0;
  for (addrinfo* info = addressInfos; info != nullptr; info = info->ai_next) {
    ++count;
  }
  std::mt19937 generator{std::random_device("default")()};
  // Both bounds are inclusive: with three entries the index is 0, 1 or 2. A successful look-up
  // yields at least one entry.
  std::size_t index = std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
  addrinfo* chosen = addressInfos;
  for (std::size_t i = 0; i < index; ++i) {
    chosen = chosen->ai_next;
  }
  Ipv4Address address(ntohl(reinterpret_cast<sockaddr_in*>(chosen->ai_addr)->sin_addr.s_addr));
  ::freeaddrinfo(addressInfos);
  return address;
}

}  // namespace System
