#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace Tests {

// One child program. startChild uses posix_spawn, so no code of ours runs between fork and
// exec; the child gets standard input from /dev/null, inherits standard output and error (so a
// child closing them cannot break a pipe of ours), a clear signal mask and default signal
// actions. Copying copies the process id: exactly one copy may wait for the child.
// Not thread-safe.
class Process {
public:
  // `arguments` come after the program name (argv[0] = the path). `environment` ("NAME=value"
  // strings) replaces this process's environment in the child when not empty. Throws
  // std::runtime_error when the program cannot be started.
  void startChild(const std::string& executablePath, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment = {});
  // Blocks until the child ends (retrying only on EINTR); its exit status, 128 + signal after a
  // signal, -1 with no child (never started or already reaped).
  int wait();
  // As wait, for at most `limit`; false when the child still runs then.
  bool waitFor(std::chrono::milliseconds limit, int& status);
  // True while a started child has not been reaped; reaps it when it has ended.
  bool running();
  void kill(int signal);
  pid_t getPid() const { return pid; }
  // The status of the reaped child (meaningful once running() is false after a start).
  int exitStatus() const { return status; }

private:
  static int decode(int rawStatus);
  pid_t pid = 0;
  int status = -1;
};

}  // namespace Tests
