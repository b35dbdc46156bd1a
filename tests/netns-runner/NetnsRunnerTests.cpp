// Checks of the namespace that tools/netns-run.sh makes; this program runs through the runner.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "netns-runner/NetnsGuard.h"

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in endpoint(const char* text, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, text, &address.sin_addr);
  return address;
}

void onAlarm(int) {}

class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ != -1) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

TEST(NetnsRunner, isolationGuardAcceptsTheNamespace) {
  EXPECT_EQ("", Tests::netnsIsolationProblem());
}

TEST(NetnsRunner, guardRejectsEveryNonLoopbackNameServer) {
  const struct {
    const char* configuration;
    const char* offending;
  } cases[] = {
      {"", ""},
      {"nameserver 127.0.0.1\n", ""},
      {"nameserver 127.0.0.53\nnameserver ::1\noptions edns0\n", ""},
      {"# nameserver 192.0.2.1\nsearch example\n", ""},
      {"nameserver 127.0.0.1\nnameserver 192.0.2.53\n", "192.0.2.53"},
      {"nameserver 10.255.255.53", "10.255.255.53"},
      {"nameserver ::ffff:127.0.0.1\n", "::ffff:127.0.0.1"},
      {"nameserver fe80::1%eth0\n", "fe80::1%eth0"},
  };
  for (const auto& c : cases) {
    std::istringstream configuration(c.configuration);
    EXPECT_EQ(c.offending, Tests::nonLoopbackNameserver(configuration)) << c.configuration;
  }
}

// Only the hosts file and the (loopback) DNS answer host look-ups; the hosts file knows only
// localhost, as 127.0.0.1.
TEST(NetnsRunner, nameServiceIsFilesAndDnsOnly) {
  std::ifstream nsswitch("/etc/nsswitch.conf");
  std::vector<std::string> hostsLines;
  for (std::string line; std::getline(nsswitch, line);) {
    std::istringstream words(line);
    std::string database;
    if (words >> database && database == "hosts:") hostsLines.push_back(line);
  }
  EXPECT_EQ(std::vector<std::string>{"hosts: files dns"}, hostsLines);

  std::ifstream hosts("/etc/hosts");
  std::vector<std::string> entries;
  for (std::string line; std::getline(hosts, line);) {
    if (!line.empty() && line[0] != '#') entries.push_back(line);
  }
  EXPECT_EQ(std::vector<std::string>{"127.0.0.1 localhost"}, entries);
}

// A blocking connect to the never-answering address neither succeeds nor fails on its own; a
// signal (the interrupt) ends it with EINTR after the full wait.
TEST(NetnsRunner, neverAnsweringConnectStaysPendingUntilInterrupted) {
  struct sigaction action {};
  action.sa_handler = onAlarm;  // no SA_RESTART: the signal must end the connect
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(0, sigaction(SIGALRM, &action, &previous));

  Descriptor fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  ASSERT_NE(-1, fd.get());
  const sockaddr_in target = endpoint(Tests::kNeverAnsweringAddress, Tests::kNeverAnsweringPort);
  const auto wait = std::chrono::milliseconds(500);
  itimerval timer{};
  timer.it_value.tv_usec = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
  const auto begin = Clock::now();
  ASSERT_EQ(0, setitimer(ITIMER_REAL, &timer, nullptr));
  int result = connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target);
  int error = errno;
  const auto elapsed = Clock::now() - begin;
  sigaction(SIGALRM, &previous, nullptr);

  EXPECT_EQ(-1, result);
  EXPECT_EQ(EINTR, error) << std::strerror(error);
  EXPECT_GE(elapsed, wait - std::chrono::milliseconds(5));
}

// Several connects in a row all stay pending: the full backlog does not drain.
TEST(NetnsRunner, everyFurtherConnectStaysPending) {
  const sockaddr_in target = endpoint(Tests::kNeverAnsweringAddress, Tests::kNeverAnsweringPort);
  for (int i = 0; i < 3; ++i) {
    Descriptor fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
    ASSERT_NE(-1, fd.get());
    ASSERT_EQ(-1, connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target));
    ASSERT_EQ(EINPROGRESS, errno);
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(fd.get(), &writable);
    timeval timeout{0, 100 * 1000};
    EXPECT_EQ(0, select(fd.get() + 1, nullptr, &writable, nullptr, &timeout)) << "connect " << i;
  }
}

TEST(NetnsRunner, unknownNameFailsWithin100ms) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  for (const char* name : {"invalid", "0.0.0.256", "example.invalid"}) {
    addrinfo* result = nullptr;
    const auto begin = Clock::now();
    int code = getaddrinfo(name, nullptr, &hints, &result);
    const auto elapsed = Clock::now() - begin;
    if (code == 0) freeaddrinfo(result);
    EXPECT_NE(0, code) << name;
    EXPECT_LT(elapsed, std::chrono::milliseconds(100))
        << name << " took " << std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()
        << " us";
  }
}

// Without AI_ADDRCONFIG, "localhost" gives 127.0.0.1 and nothing else.
TEST(NetnsRunner, localhostIsOnly127001) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* result = nullptr;
  ASSERT_EQ(0, getaddrinfo("localhost", nullptr, &hints, &result));
  int count = 0;
  uint32_t address = 0;
  for (addrinfo* entry = result; entry != nullptr; entry = entry->ai_next, ++count) {
    address = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr);
  }
  freeaddrinfo(result);
  EXPECT_EQ(1, count);
  EXPECT_EQ(0x7f000001u, address);
}

TEST(NetnsRunner, loopbackCarriesConnections) {
  Descriptor listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  sockaddr_in address = endpoint("127.0.0.1", 0);
  ASSERT_EQ(0, bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, listen(listener.get(), 4));
  socklen_t length = sizeof address;
  ASSERT_EQ(0, getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length));
  Descriptor client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  ASSERT_EQ(0, connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address));
  Descriptor server(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_NE(-1, server.get());
  ASSERT_EQ(1, write(client.get(), "x", 1));
  char c = 0;
  ASSERT_EQ(1, read(server.get(), &c, 1));
  EXPECT_EQ('x', c);
}

// The runner's internal step refuses a network namespace that is not fresh (here one whose
// loopback is already up), although it is the first process of its PID namespace: a stray call
// must never configure a network that may carry the machine's own traffic.
TEST(NetnsRunner, internalStepRefusesANetworkThatIsNotFresh) {
  const std::string command =
      "unshare --net --pid --fork --mount-proc sh -c "
      "'ip link set lo up && exec \"$0\" --inside --helper /bin/true -- /bin/true' "
      "'" QUORVEL_NETNS_RUN_SCRIPT "' 2>/dev/null";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(125, WEXITSTATUS(status));
}

// Nor does it run in a fresh PID and network namespace that still shares its parent's /proc and
// mount namespace, where its bind mounts would outlive it (here that parent is a throwaway mount
// namespace, so a regression stays contained).
TEST(NetnsRunner, internalStepRefusesAMountNamespaceItDoesNotOwn) {
  const std::string command =
      "unshare --mount --propagation private -- unshare --net --pid --fork -- '" QUORVEL_NETNS_RUN_SCRIPT
      "' --inside --helper /bin/true -- /bin/true 2>/dev/null";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(125, WEXITSTATUS(status));
}

// The runner writes no file of its own to the machine's file tree: it needs no usable temporary
// folder, and the program inside still sees the prepared files.
TEST(NetnsRunner, runnerNeedsNoTemporaryFolder) {
  const std::string command =
      "TMPDIR=/nonexistent '" QUORVEL_NETNS_RUN_SCRIPT "' --helper '" QUORVEL_NETNS_HOLDER
      "' -- grep -qx 'nameserver 127.0.0.1' /etc/resolv.conf";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// On a machine without /etc/hosts (a minimal root without the netbase package) the runner
// stops and says what is missing and which package provides it. The machine is imitated in a
// throwaway mount namespace: a copy of /etc on a tmpfs, without its hosts file.
TEST(NetnsRunner, missingHostsFileNamesItsPackage) {
  const std::string command =
      "unshare --mount --propagation private -- sh -c '"
      "mount --bind /etc /mnt && mount -t tmpfs tmpfs /etc && cp -a /mnt/. /etc/ && rm -f /etc/hosts && "
      "exec \"$0\" --helper \"$1\" -- /bin/true' '" QUORVEL_NETNS_RUN_SCRIPT "' '" QUORVEL_NETNS_HOLDER
      "' 2>&1";
  FILE* output = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, output);
  std::string text;
  char buffer[512];
  while (std::fgets(buffer, sizeof(buffer), output) != nullptr) text += buffer;
  const int status = pclose(output);
  ASSERT_TRUE(WIFEXITED(status)) << status << " " << text;
  EXPECT_EQ(125, WEXITSTATUS(status)) << text;
  EXPECT_NE(std::string::npos, text.find("/etc/hosts does not exist")) << text;
  EXPECT_NE(std::string::npos, text.find("install the netbase package")) << text;
}

// A googletest listing skips the prepared namespace, yet it still does not run in the caller's
// network namespace (here the program prints the one it runs in).
TEST(NetnsRunner, listingRunsOutsideTheCallersNetwork) {
  char own[128] = {};
  ASSERT_LT(0, readlink("/proc/self/ns/net", own, sizeof(own) - 1));
  const std::string command =
      "'" QUORVEL_NETNS_RUN_SCRIPT "' sh -c 'readlink /proc/self/ns/net' --gtest_list_tests";
  FILE* output = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, output);
  char seen[128] = {};
  const bool got = std::fgets(seen, sizeof(seen), output) != nullptr;
  ASSERT_EQ(0, pclose(output));
  ASSERT_TRUE(got);
  std::string listed(seen);
  if (!listed.empty() && listed.back() == '\n') listed.pop_back();
  EXPECT_NE("", listed);
  EXPECT_NE(std::string(own), listed);
}

}  // namespace
