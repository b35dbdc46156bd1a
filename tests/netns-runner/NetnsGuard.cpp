/*
 * Combines two read-only checks into one message: a search of the interface addresses and a scan
 * of the resolver configuration. Both run even when the first fails, so the message can name both
 * problems.
 */
#include "netns-runner/NetnsGuard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <fstream>
#include <sstream>

namespace Tests {

const char kNeverAnsweringAddress[] = "10.255.255.1";

namespace {

bool neverAnsweringAddressIsLocal() {
  in_addr wanted{};
  inet_pton(AF_INET, kNeverAnsweringAddress, &wanted);
  ifaddrs* list = nullptr;
  // A failed query counts as not local, so the guard refuses.
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    // ifa_addr can be null, and the cast below holds only for AF_INET entries.
    if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      found = address->sin_addr.s_addr == wanted.s_addr;
    }
  }
  freeifaddrs(list);
  return found;
}

bool isLoopbackNameserver(const std::string& text) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace

std::string nonLoopbackNameserver(std::istream& resolverConfiguration) {
  std::string line;
  while (std::getline(resolverConfiguration, line)) {
    std::istringstream words(line);
    std::string keyword, server;
    if (words >> keyword >> server && keyword == "nameserver" && !isLoopbackNameserver(server)) {
      return server;
    }
  }
  return std::string();
}

std::string netnsIsolationProblem() {
  std::string problem;
  if (!neverAnsweringAddressIsLocal()) {
    problem += std::string(kNeverAnsweringAddress) + " is not an address of this network namespace";
  }
  std::ifstream resolverConfiguration("/etc/resolv.conf");
  std::string server = nonLoopbackNameserver(resolverConfiguration);
  if (!server.empty()) {
    if (!problem.empty()) problem += "; ";
    problem += "/etc/resolv.conf names the non-loopback name server " + server;
  }
  if (!problem.empty()) {
    problem = "not inside an isolated network namespace: " + problem +
              ". Run this program through tools/netns-run.sh (as root), e.g. "
              "`tools/netns-run.sh --helper build/tests/netns-runner/netns-holder PROGRAM`; "
              "nothing was run, so nothing was sent off the machine.";
  }
  return problem;
}

}  // namespace Tests
