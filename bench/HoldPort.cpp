// hold-port: listens on 127.0.0.1:PORT, as a node already running there would, then runs a
// program in its place. Meant for a private network namespace (tools/netns-run.sh).
//
// Usage: hold-port PORT PROGRAM [ARG...]
//
// The listening socket is inherited across exec, so the port is held from before the program
// starts until it ends, with no process to wait for or to clean up. Connections to it are
// queued and never accepted. Exit status: the program's; 125 when the port cannot be held,
// 127 when the program cannot be run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: hold-port PORT PROGRAM [ARG...]\n");
    return 125;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long port = std::strtoul(argv[1], &end, 10);
  if (errno != 0 || end == argv[1] || *end != '\0' || port == 0 || port > 65535) {
    std::fprintf(stderr, "hold-port: not a port: %s\n", argv[1]);
    return 125;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Not close-on-exec: the program keeps it, and with it the port.
  const int listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == -1 || bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == -1 ||
      listen(listener, 4) == -1) {
    std::fprintf(stderr, "hold-port: cannot hold 127.0.0.1:%lu: %s\n", port, std::strerror(errno));
    return 125;
  }
  execvp(argv[2], argv + 2);
  std::fprintf(stderr, "hold-port: cannot run %s: %s\n", argv[2], std::strerror(errno));
  return 127;
}
