// Checks that the calling process runs inside the namespace that tools/netns-run.sh makes, so
// that a check program which uses 10.255.255.1, fixed ports or name look-ups can never send a
// packet or a look-up off the machine when it is started some other way.
#pragma once

#include <istream>
#include <string>

namespace Tests {

// Empty when the process may go on: 10.255.255.1 is an IPv4 address of one of the network
// devices of its own namespace, and every `nameserver` of /etc/resolv.conf is a loopback address
// (127.0.0.0/8 or ::1). Otherwise a message naming what is wrong and how to run the program.
// Reads only local state (getifaddrs, the file); sends nothing. Thread-safe.
std::string netnsIsolationProblem();

// The first name server of a resolver configuration that is not a loopback address, or empty
// when there is none (no `nameserver` line at all means the C library's default, the local host).
std::string nonLoopbackNameserver(std::istream& resolverConfiguration);

// The address and port that never answer inside the namespace.
extern const char kNeverAnsweringAddress[];
constexpr unsigned short kNeverAnsweringPort = 6666;

}  // namespace Tests
