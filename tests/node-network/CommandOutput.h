#pragma once

// Runs a shell command of the test's own making and returns its standard output, trailing
// line ends removed (empty when the command could not be started). For tools of this build
// such as the seed-chain writer; never for text that came from outside the test.

#include <cstdio>
#include <string>

namespace NodeNetworkTests {

inline std::string runCommand(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    out.append(buffer, n);
  }
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
    out.pop_back();
  }
  return out;
}

}  // namespace NodeNetworkTests
