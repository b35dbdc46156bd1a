/*
 * Starts one child program with a chosen signal setup and standard input, then tracks it until it
 * is reaped. A positive pid means a child not yet reaped; wait() and running() do the reaping, and
 * both clear pid afterwards. waitFor() is built on running(), and kill() acts only while pid is
 * positive, so no signal goes to an id this object has already reaped.
 */
#include "functional-harness/Process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

#include <stdexcept>
#include <thread>

extern char** environ;

namespace Tests {

void Process::startChild(const std::string& executablePath, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment) {
  std::vector<std::string> args;
  args.push_back(executablePath);
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not grow or change from here on;
  // posix_spawn needs the closing null pointer.
  for (auto& arg : args) {
    argv.push_back(&arg[0]);
  }
  argv.push_back(nullptr);
  std::vector<std::string> envCopy(environment);
  std::vector<char*> envp;
  for (auto& entry : envCopy) {
    envp.push_back(&entry[0]);
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Signals the harness ignores (SIGPIPE, say) get their default action back in the child.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Without these two flags posix_spawn ignores the mask and the default set stored above.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  int result = posix_spawn(&child, executablePath.c_str(), &actions, &attributes, argv.data(),
                           environment.empty() ? environ : envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, hence strerror(result) and not errno.
  if (result != 0) {
    throw std::runtime_error("cannot start " + executablePath + ": " + strerror(result));
  }
  pid = child;
  status = -1;
}

int Process::decode(int rawStatus) {
  if (WIFEXITED(rawStatus)) {
    return WEXITSTATUS(rawStatus);
  }
  if (WIFSIGNALED(rawStatus)) {
    // A child killed by SIGKILL (9) gives 137; a plain exit with code 137 looks the same.
    return 128 + WTERMSIG(rawStatus);
  }
  return -1;
}

int Process::wait() {
  if (pid <= 0) {
    return -1;
  }
  int raw = 0;
  pid_t done;
  do {
    done = ::waitpid(pid, &raw, 0);
  } while (done == -1 && errno == EINTR);
  if (done != pid) {
    pid = 0;
    return -1;
  }
  pid = 0;
  status = decode(raw);
  return status;
}

bool Process::running() {
  if (pid <= 0) {
    return false;
  }
  int raw = 0;
  pid_t done = ::waitpid(pid, &raw, WNOHANG);
  if (done == 0) {
    return true;
  }
  if (done == -1 && errno == EINTR) {
    return true;
  }
  pid = 0;
  status = done == -1 ? -1 : decode(raw);
  return false;
}

bool Process::waitFor(std::chrono::milliseconds limit, int& result) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // running() does the reaping. A limit of 0 still makes one check, and on time-out result is left
  // untouched.
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result = status;
  return true;
}

void Process::kill(int signal) {
  if (pid > 0) {
    ::kill(pid, signal);
  }
}

}  // namespace Tests
