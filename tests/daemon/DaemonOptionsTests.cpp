/*
 * Runs the daemon's option parser on real argument vectors and real configuration files. Each test
 * gets its own temporary directory, writes daemon.conf there if it needs one and passes the
 * directory through --data-dir. The cases cover the order of arguments, precedence between command
 * line and file, default values together with the usage text, and refused settings.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "daemon/DaemonOptions.h"

using namespace Quorvel;

namespace {

class DaemonOptionsTest : public testing::Test {
protected:
  DaemonOptionsTest() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/quorvel-options-XXXXXX";
    dir = ::mkdtemp(pattern);
  }
  ~DaemonOptionsTest() override { std::system(("rm -rf " + dir).c_str()); }

  bool parse(std::vector<std::string> args, DaemonOptions& options, std::string& error) {
    // The first entry stands for the program name, as in main. The later pointers borrow from
    // args, which outlives the call.
    std::vector<const char*> argv{"Vokrad"};
    for (auto& arg : args) {
      argv.push_back(arg.c_str());
    }
    return parseDaemonOptions(static_cast<int>(argv.size()), argv.data(), options, error);
  }

  // The temporary stream is destroyed at the end of the statement, so the text is written out
  // before the parser opens the file. A second call replaces the earlier content.
  void writeConfig(const std::string& text) { std::ofstream(dir + "/daemon.conf") << text; }

  std::string dir;
};

TEST_F(DaemonOptionsTest, readsTheConfigFileFromTheDataDirectoryInAnyArgumentOrder) {
  writeConfig(
      "rpc-bind-port=9201\np2p-bind-port=9001\nlog-level=4\nlog-file=test_Vokrad_1.log\n"
      "add-exclusive-node=127.0.0.1:9000\nadd-exclusive-node=127.0.0.1:9002\n");
  // In the last order the relative file name comes before the directory it belongs to, so the
  // parser cannot open the file as soon as it meets the option.
  const std::vector<std::vector<std::string>> orders = {
      {"--testnet", "--data-dir=" + dir, "--config-file=daemon.conf"},
      {"--data-dir=" + dir, "--config-file=daemon.conf", "--testnet"},
      {"--config-file=daemon.conf", "--testnet", "--data-dir=" + dir},
  };
  for (const auto& args : orders) {
    DaemonOptions options;
    std::string error;
    ASSERT_TRUE(parse(args, options, error)) << error;
    EXPECT_TRUE(options.testnet);
    EXPECT_EQ(9201, options.rpcBindPort);
    EXPECT_EQ(9001, options.p2pBindPort);
    EXPECT_EQ(4, options.logLevel);
    EXPECT_EQ("test_Vokrad_1.log", options.logFile);
    EXPECT_EQ("127.0.0.1", options.rpcBindIp);
    // A repeated key adds an entry instead of replacing the previous one, and the order of the
    // file is kept.
    ASSERT_EQ(2u, options.exclusiveNodes.size());
    // The first octet sits in the lowest byte: 127 is 0x7f and the last octet, 1, is the top byte.
    EXPECT_EQ(0x0100007fu, options.exclusiveNodes[0].ip);
    EXPECT_EQ(9000u, options.exclusiveNodes[0].port);
    EXPECT_EQ(9002u, options.exclusiveNodes[1].port);
  }
}

TEST_F(DaemonOptionsTest, commandLineWinsOverTheFile) {
  writeConfig("rpc-bind-port=9201\n");
  DaemonOptions options;
  std::string error;
  ASSERT_TRUE(
      parse({"--rpc-bind-port=9300", "--data-dir=" + dir, "--config-file=daemon.conf"}, options, error));
  // The port stands before --config-file on the command line, so the file is named later and still
  // does not override it.
  EXPECT_EQ(9300, options.rpcBindPort);
  EXPECT_FALSE(options.testnet);
}

// Without settings the node listens where clients look for it, and --help says so, with
// every option's default and the log levels.
TEST_F(DaemonOptionsTest, defaultsAreFixedPortsAndTheUsageNamesEveryDefault) {
  DaemonOptions options;
  std::string error;
  // No configuration file is written or named here, so the directory alone must be enough for
  // parsing to succeed.
  ASSERT_TRUE(parse({"--data-dir=" + dir}, options, error)) << error;
  EXPECT_EQ(18081, options.rpcBindPort);
  EXPECT_EQ(18080, options.p2pBindPort);
  EXPECT_EQ("127.0.0.1", options.rpcBindIp);
  EXPECT_EQ("127.0.0.1", options.p2pBindIp);
  EXPECT_EQ(3, options.logLevel);

  const std::string usage = daemonUsage();
  const char* const lines[] = {
      "--rpc-bind-port arg       RPC port (default 18081)",
      "--p2p-bind-port arg       peer-to-peer port (default 18080)",
      "--rpc-bind-ip arg         RPC address (default 127.0.0.1)",
      "--p2p-bind-ip arg         peer-to-peer address (default 127.0.0.1)",
      "(default 3)",
      "(default 1500)",
      "(default .)",
      "Log levels: 0 fatal, 1 error, 2 warning, 3 info",
  };
  for (const char* line : lines) {
    EXPECT_NE(std::string::npos, usage.find(line)) << line << "\n" << usage;
  }
  // Every option of the text carries its default.
  size_t described = 0;
  // An option entry starts with a line break, two spaces and two dashes. Searching on from at + 1
  // keeps the loop from finding the same entry again.
  for (size_t at = usage.find("\n  --"); at != std::string::npos; at = usage.find("\n  --", at + 1)) {
    ++described;
    const size_t end = usage.find("\n  --", at + 1);
    // An entry runs up to the next option, including wrapped lines; the last one takes the rest of
    // the text.
    const std::string entry = usage.substr(at, end == std::string::npos ? std::string::npos : end - at);
    EXPECT_NE(std::string::npos, entry.find("default")) << entry;
  }
  // The count keeps the loop honest: with no entries found, its checks would pass without testing
  // anything. Adding an option requires changing this number.
  EXPECT_EQ(12u, described);
}

TEST_F(DaemonOptionsTest, badSettingsAreRefusedWithAReason) {
  struct Case {
    const char* config;
    std::vector<std::string> extra;
  };
  // Rows with an empty config test the command line instead. 70000 is above the largest 16-bit
  // port, 65535.
  const Case cases[] = {
      {"unknown-key=1\n", {}},
      {"rpc-bind-port=70000\n", {}},
      {"rpc-bind-port=abc\n", {}},
      {"log-level=9\n", {}},
      {"add-exclusive-node=127.0.0.1\n", {}},
      {"add-exclusive-node=300.0.0.1:5\n", {}},
      {"", {"--no-such-option"}},
      {"", {"--config-file=missing.conf"}},
  };
  for (const auto& c : cases) {
    writeConfig(c.config);
    std::vector<std::string> args{"--data-dir=" + dir};
    // rfind with position 0 tests for a prefix. The row that names its own missing file must not
    // also get daemon.conf, or two files would be given.
    if (c.extra.empty() || c.extra[0].rfind("--config-file", 0) != 0) {
      args.push_back("--config-file=daemon.conf");
    }
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    DaemonOptions options;
    std::string error;
    EXPECT_FALSE(parse(args, options, error)) << c.config;
    // A refusal without a message would leave the user with no reason, so the text is required
    // too.
    EXPECT_FALSE(error.empty()) << c.config;
  }
}

}  // namespace
