#pragma once

// Runs a shell command of the test's own making and returns its standard output, trailing
// line ends removed. For tools of this build such as the seed-chain writer; never for text that
// came from outside the test. A command that cannot be started or ends with a status other than
// 0 (a sanitizer build's report ends it so) throws std::runtime_error carrying its standard
// error, which is otherwise dropped.

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace NodeNetworkTests {

inline std::string runCommand(const std::string& command) {
  char errorPath[] = "/tmp/run-command-stderr.XXXXXX";
  int errorFile = ::mkstemp(errorPath);
  if (errorFile < 0) {
    throw std::runtime_error("cannot make a file for the standard error of " + command);
  }
  ::close(errorFile);
  std::string out;
  FILE* pipe = ::popen((command + " 2>" + errorPath).c_str(), "r");
  if (pipe == nullptr) {
    ::unlink(errorPath);
    throw std::runtime_error("cannot run " + command);
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    out.append(buffer, n);
  }
  int status = ::pclose(pipe);
  std::ostringstream errors;
  errors << std::ifstream(errorPath).rdbuf();
  ::unlink(errorPath);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string how = status != -1 && WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                                        : "raw status " + std::to_string(status);
    throw std::runtime_error(command + " ended with " + how + "; its standard error:\n" + errors.str());
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
    out.pop_back();
  }
  return out;
}

}  // namespace NodeNetworkTests
