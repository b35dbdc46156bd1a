// netns-holder: makes 10.255.255.1:6666 an address that never answers, then runs a program.
//
// Usage: netns-holder PROGRAM [ARG...]
//
// Run by tools/netns-run.sh inside a fresh network namespace where 10.255.255.1 is already
// assigned to the loopback device. It listens on 10.255.255.1:6666 with a backlog of 0 and
// fills that backlog with one connection it never accepts, so the kernel drops every further
// SYN and each later connect to that address stays pending. It then forks and execs the
// program, forwards termination signals to it and exits with the program's status, so the
// blocked listener lives exactly as long as the program. Its own descriptors are close-on-exec.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char kAddress[] = "10.255.255.1";
const uint16_t kPort = 6666;
// How long a probe connect must stay unanswered before the backlog counts as full.
const int kProbeMilliseconds = 20;
const int kProbeAttempts = 5;

pid_t child = -1;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "netns-holder: %s: %s\n", what, std::strerror(errno));
  std::exit(125);
}

sockaddr_in endpoint() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  if (inet_pton(AF_INET, kAddress, &address.sin_addr) != 1) fail("inet_pton");
  return address;
}

int makeSocket() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd == -1) fail("socket");
  return fd;
}

// Starts a non-blocking connect and reports whether it is still unanswered after the probe time.
bool staysPending(int fd, const sockaddr_in& address) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) fail("fcntl");
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return false;
  if (errno != EINPROGRESS) fail("probe connect");
  pollfd p{fd, POLLOUT, 0};
  int n = poll(&p, 1, kProbeMilliseconds);
  if (n == -1) fail("poll");
  return n == 0;
}

void forward(int signal) {
  if (child > 0) kill(child, signal);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: netns-holder PROGRAM [ARG...]\n");
    return 125;
  }
  const sockaddr_in address = endpoint();

  int listener = makeSocket();
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == -1) {
    fail("bind 10.255.255.1:6666 (is 10.255.255.1 assigned to lo in this namespace?)");
  }
  if (listen(listener, 0) == -1) fail("listen");

  // Connections kept open (never accepted) for as long as the program runs.
  std::vector<int> held;
  int filler = makeSocket();
  if (connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address) == -1) fail("connect");
  held.push_back(filler);

  // The filler may reach the accept queue a moment after its connect returned; probe until a
  // connect stays unanswered. A probe that got through only fills the queue further.
  bool full = false;
  for (int attempt = 0; attempt < kProbeAttempts && !full; ++attempt) {
    int probe = makeSocket();
    full = staysPending(probe, address);
    if (full) {
      close(probe);  // a connect still in SYN_SENT is simply dropped
    } else {
      held.push_back(probe);
    }
  }
  if (!full) {
    std::fprintf(stderr, "netns-holder: connects to %s:%u are answered although the backlog is full\n",
                 kAddress, kPort);
    return 125;
  }

  struct sigaction action {};
  action.sa_handler = forward;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(s, &action, nullptr);

  const pid_t holder = getpid();
  child = fork();
  if (child == -1) fail("fork");
  if (child == 0) {
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(s, SIG_DFL);
    // Killed outright with the holder (a test driver's time-out kills only the process it started).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != holder) _exit(125);
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "netns-holder: cannot run %s: %s\n", argv[1], std::strerror(errno));
    _exit(127);
  }

  int status = 0;
  while (waitpid(child, &status, 0) == -1) {
    if (errno != EINTR) fail("waitpid");
  }
  for (int fd : held) close(fd);
  close(listener);
  if (WIFSIGNALED(status)) {
    // Die the same way, so callers see the program's own signal.
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}
