// Stands in for the node program where the checks only need to see how it was started: writes
// its own path, its arguments and whether descriptors 1 and 2 were open into "started.txt" in
// the directory given by --data-dir=, then ends as "exit-status" there says (a number: that exit
// status; a negative number: killed by that signal), by default with status 0. When that
// directory holds "report", its text goes where a sanitizer build's report would
// (log_path=PREFIX in ASAN_OPTIONS: PREFIX.<pid>), as if the program had found a fault.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  std::string dataDir;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument.rfind("--data-dir=", 0) == 0) {
      dataDir = argument.substr(11);
    }
  }
  if (dataDir.empty()) {
    return 2;
  }
  // Before any file is opened: a new descriptor takes the lowest free number.
  bool stdoutOpen = ::fcntl(1, F_GETFD) != -1;
  bool stderrOpen = ::fcntl(2, F_GETFD) != -1;
  char self[4096];
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  self[length > 0 ? length : 0] = '\0';
  {
    std::ofstream record(dataDir + "/started.txt");
    record << self << "\n";
    for (int i = 0; i < argc; ++i) {
      record << argv[i] << "\n";
    }
    record << "fd1 " << (stdoutOpen ? "open" : "closed") << "\n";
    record << "fd2 " << (stderrOpen ? "open" : "closed") << "\n";
  }
  std::ifstream report(dataDir + "/report");
  const char* options = std::getenv("ASAN_OPTIONS");
  std::string optionText = options != nullptr ? options : "";
  size_t logPath = optionText.rfind("log_path=");
  if (report && logPath != std::string::npos) {
    std::string prefix = optionText.substr(logPath + 9);
    prefix = prefix.substr(0, prefix.find(':'));
    std::ofstream(prefix + "." + std::to_string(::getpid())) << report.rdbuf();
  }
  std::ifstream exitStatus(dataDir + "/exit-status");
  int status = 0;
  if (exitStatus >> status) {
    if (status < 0) {
      ::kill(::getpid(), -status);
    }
    return status;
  }
  return 0;
}
