#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dispatcher/Dispatcher.h"
#include "functional-harness/SanitizerReports.h"
#include "rpc/HttpClient.h"

#ifdef QUORVEL_TIME_FACTOR
#define DAEMON_PROCESS_TIME_FACTOR QUORVEL_TIME_FACTOR
#else
#define DAEMON_PROCESS_TIME_FACTOR 1  // sanitizer builds define a larger one
#endif
#include "serialization/JsonValue.h"

namespace NodeNetworkTests {

// One node program started by the test: its data directory, daemon.conf and process. Sanitizer
// reports of the program go to files in its data directory; one found when the object goes
// fails the running test, with the report.
class DaemonProcess {
public:
  DaemonProcess(const std::string& dataDir, uint16_t rpcPort, uint16_t p2pPort,
                std::vector<uint16_t> exclusive)
      : dataDir(dataDir), rpcPort(rpcPort) {
    std::ofstream conf(dataDir + "/daemon.conf");
    conf << "rpc-bind-port=" << rpcPort << "\n"
         << "p2p-bind-port=" << p2pPort << "\n"
         << "log-level=4\n"
         << "log-file=node.log\n"
         << "mining-interval-ms=150\n";
    for (uint16_t port : exclusive) {
      conf << "add-exclusive-node=127.0.0.1:" << port << "\n";
    }
  }
  ~DaemonProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int status;
      ::waitpid(pid, &status, 0);
    }
    std::string reports = Tests::sanitizerReports(Tests::reportPrefixIn(dataDir));
    if (!reports.empty()) {
      ADD_FAILURE() << "the node program in " << dataDir << " wrote a sanitizer report:\n" << reports;
    }
  }

  // With `closeOutput` the program starts with descriptors 1 and 2 closed, as the harness
  // starts it; else they go to `outputPath` when that is set.
  void start(bool closeOutput = false) {
    // Made before the fork: the child of a threaded process may only make async-signal-safe calls.
    std::vector<std::string> environment = Tests::environmentWithReportPath(Tests::reportPrefixIn(dataDir));
    std::vector<char*> envp;
    for (std::string& entry : environment) {
      envp.push_back(&entry[0]);
    }
    envp.push_back(nullptr);
    std::string dirArg = "--data-dir=" + dataDir;
    std::string configArg = "--config-file=" + configFile;
    pid = ::fork();
    if (pid == 0) {
      if (closeOutput) {
        ::close(1);
        ::close(2);
      } else if (!outputPath.empty()) {
        int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out < 0) {
          _exit(126);
        }
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::close(out);
      }
      if (fileSizeLimit != 0) {
        struct rlimit limit {fileSizeLimit, fileSizeLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      std::vector<char*> argv{const_cast<char*>("Vokrad"), const_cast<char*>("--testnet"), &dirArg[0]};
      if (!configFile.empty()) {
        argv.push_back(&configArg[0]);
      }
      argv.push_back(nullptr);
      ::execve(QUORVEL_DAEMON_PATH, argv.data(), envp.data());
      _exit(127);
    }
    if (pid < 0) {
      throw std::runtime_error("fork failed");
    }
  }

  void kill(int signal) { ::kill(pid, signal); }

  // Waits up to `limit` for the process to end; its exit status, or -1 (still running) or
  // 128 + signal.
  int waitExit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        pid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // One HTTP JSON exchange on a fresh connection; throws on transport failure.
  Common::JsonValue post(const std::string& path, const std::string& body,
                         Quorvel::HttpResponse* raw = nullptr) {
    System::Dispatcher dispatcher;
    Quorvel::HttpClient client(dispatcher, "127.0.0.1", rpcPort);
    // A sanitizer build of the node answers as many times slower as every other bound here allows.
    client.setSilenceLimit(Quorvel::HttpClient::SILENCE_LIMIT * DAEMON_PROCESS_TIME_FACTOR);
    Quorvel::HttpRequest request;
    request.setUrl(path);
    request.setBody(body);
    Quorvel::HttpResponse response;
    client.request(request, response);
    if (raw != nullptr) {
      *raw = response;
    }
    return response.getBody().empty() ? Common::JsonValue()
                                      : Common::JsonValue::fromString(response.getBody());
  }

  Common::JsonValue rpc(const std::string& method, const std::string& params) {
    return post("/json_rpc",
                "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"" + method + "\",\"params\":" + params + "}");
  }

  // 0 while the node does not answer.
  uint64_t height() {
    try {
      return static_cast<uint64_t>(post("/getinfo", "{}")("height").getInteger());
    } catch (const std::exception&) {
      return 0;
    }
  }

  uint64_t poolSize() { return static_cast<uint64_t>(post("/getinfo", "{}")("tx_pool_size").getInteger()); }

  std::string tip() { return rpc("getlastblockheader", "{}")("result")("block_header")("hash").getString(); }

  std::string dataDir;
  uint16_t rpcPort;
  pid_t pid = 0;
  // Empty: the program gets no --config-file and runs on its defaults.
  std::string configFile = "daemon.conf";
  std::string outputPath;
  // Non-zero: RLIMIT_FSIZE of the program, in bytes (a stand-in for a full disk).
  rlim_t fileSizeLimit = 0;
};

// Polls `condition` every 20 ms for up to `limit`.
template <typename F>
bool waitFor(F condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace NodeNetworkTests
