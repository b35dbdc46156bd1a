// The harness's pieces that need no node: topologies, the node program's configuration and
// command line, the data-directory removal guard, the RPC node handle against a stand-in HTTP
// server, and child processes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Common/StringTools.h"
#include "Common/VectorOutputStream.h"
#include "Logging/ConsoleLogger.h"
#include "Serialization/BinaryOutputStreamSerializer.h"
#include "chain-records/ChainRecordSerialization.h"
#include "chain/Currency.h"
#include "dispatcher/Dispatcher.h"
#include "functional-harness/CLogger.h"
#include "functional-harness/Process.h"
#include "functional-harness/RPCTestNode.h"
#include "functional-harness/TestNetwork.h"
#include "functional-harness/TestNetworkBuilder.h"

using namespace Tests;
namespace fs = std::filesystem;

namespace {

// Writes the expected peers as the builder does, loopback address and port, so the tables below
// can list bare port numbers.
std::vector<std::string> peers(std::initializer_list<int> ports) {
  std::vector<std::string> out;
  for (int port : ports) {
    out.push_back("127.0.0.1:" + std::to_string(port));
  }
  return out;
}

// With peer ports from 7000, a ring node names the next node and the last one wraps to the first,
// a line node names the one before it, and node 0 of a star names the others. A connection is thus
// configured at one end.
TEST(TestNetworkBuilder, topologiesGiveEachNodeItsExclusivePeers) {
  struct Case {
    Topology topology;
    size_t count;
    std::vector<std::vector<std::string>> expected;
  };
  // The small cases are the edges: a ring of one names itself, a star of one has nobody to name,
  // and a topology value outside the three gives no peers at all.
  const Case cases[] = {
      {Topology::ring, 3, {peers({7001}), peers({7002}), peers({7000})}},
      {Topology::ring, 1, {peers({7000})}},
      {Topology::line, 3, {peers({}), peers({7000}), peers({7001})}},
      {Topology::star, 3, {peers({7001, 7002}), peers({}), peers({})}},
      {Topology::star, 1, {peers({})}},
      {static_cast<Topology>(7), 2, {peers({}), peers({})}},
  };
  for (const auto& c : cases) {
    auto configs = TestNetworkBuilder(c.count, c.topology, 8000, 7000).build();
    ASSERT_EQ(c.count, configs.size());
    for (size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(c.expected[i], configs[i].exclusivePeers)
          << "topology " << static_cast<int>(c.topology) << " node " << i;
    }
  }
  // With no nodes there is nothing to build, so even the ring returns an empty list instead of the
  // error that asking for a single node gives.
  EXPECT_TRUE(TestNetworkBuilder(0, Topology::line, 1, 1).build().empty());
  EXPECT_TRUE(TestNetworkBuilder(0, Topology::ring, 1, 1).build().empty());
}

// A node of a ring of 0 nodes has no next node: refused with a clear error (no division by zero).
TEST(TestNetworkBuilder, aNodeOfARingOfNoNodesIsRefused) {
  TestNetworkBuilder builder(0, Topology::ring, 9200, 9000);
  try {
    builder.buildNodeConfiguration(0);
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("TestNetworkBuilder: node 0 of a ring of 0 nodes has no next node", e.what());
  }
  // The smallest ring that works: the node after node 0 is (0 + 1) % 1 = 0, so the peer is its own
  // port 9000.
  EXPECT_EQ(peers({9000}),
            TestNetworkBuilder(1, Topology::ring, 9200, 9000).buildNodeConfiguration(0).exclusivePeers);
}

// Uses the last of four nodes, since an index other than 0 shows whether it was added to both base
// ports: 9200 + 3 and 9000 + 3.
TEST(TestNetworkBuilder, recordsCarryPortsDirectoriesAndNames) {
  auto configs = TestNetworkBuilder(4, Topology::line, 9200, 9000).setBlockchain("testnet_300").build();
  const TestNodeConfiguration& node3 = configs[3];
  EXPECT_EQ("./node3", node3.dataDirectory);
  EXPECT_EQ("test_Vokrad3.log", node3.logFile);
  EXPECT_EQ("Vokrad", node3.executablePath);
  EXPECT_EQ(9203, node3.rpcBindPort);
  EXPECT_EQ(9003, node3.p2pBindPort);
  EXPECT_EQ("testnet_300", node3.blockchainDirectory);
  EXPECT_TRUE(node3.testnet);
  EXPECT_TRUE(node3.removeDataOnShutdown);
  EXPECT_EQ(NodeKind::rpcDaemon, node3.nodeKind);

  // An empty data directory must stay empty. Appending the node name to it would give "/node1", a
  // path at the root of the file system.
  auto bare = TestNetworkBuilder(2, Topology::ring, 1, 2).setDataDirectory("").setTestnet(false).build();
  EXPECT_TRUE(bare[1].dataDirectory.empty());
  EXPECT_FALSE(bare[1].testnet);
  // Ports wrap at 16 bits.
  EXPECT_EQ(0, TestNetworkBuilder(2, Topology::line, 65535, 65535).build()[1].rpcBindPort);
}

// Compares whole texts, so order and line ends count too. Node 0 of a line has no peers and hence
// no add-exclusive-node line, while node 1 names the peer port of node 0.
TEST(TestNetworkBuilder, daemonConfAndCommandLine) {
  auto configs = TestNetworkBuilder(2, Topology::line, 9200, 9000).setDataDirectory("/run").build();
  EXPECT_EQ("rpc-bind-port=9200\np2p-bind-port=9000\nlog-level=4\nlog-file=test_Vokrad0.log\n",
            daemonConfText(configs[0]));
  EXPECT_EQ(
      "rpc-bind-port=9201\np2p-bind-port=9001\nlog-level=4\nlog-file=test_Vokrad1.log\n"
      "add-exclusive-node=127.0.0.1:9000\n",
      daemonConfText(configs[1]));
  // The vector stands in parentheses because the macro would otherwise take the commas between its
  // braces as separators of its own arguments.
  EXPECT_EQ((std::vector<std::string>{"--data-dir=/run/node1", "--config-file=daemon.conf", "--testnet"}),
            daemonArguments(configs[1]));
  configs[1].testnet = false;
  EXPECT_EQ((std::vector<std::string>{"--data-dir=/run/node1", "--config-file=daemon.conf"}),
            daemonArguments(configs[1]));
}

// Lays out a tree for the removal and start-up tests: run/node0 with a nested file as something
// that may be removed, a folder outside run, and a link inside run that leads to it. The logger is
// declared before the currency, which is built with it.
class TestNetworkFiles : public testing::Test {
protected:
  TestNetworkFiles()
      : logger(Logging::ERROR), currency(Quorvel::CurrencyBuilder(logger).testnet(true).currency()) {
    char pattern[] = "/tmp/quorvel-harness-XXXXXX";
    root = ::mkdtemp(pattern);
    fs::create_directories(root + "/run/node0/sub");
    std::ofstream(root + "/run/node0/sub/file") << "x";
    fs::create_directories(root + "/outside");
    fs::create_symlink(root + "/outside", root + "/run/escape");
  }
  // remove_all deletes a symbolic link itself and does not follow it, so the escape link causes no
  // trouble here.
  ~TestNetworkFiles() override { fs::remove_all(root); }

  std::string root;
  Logging::ConsoleLogger logger;
  Quorvel::Currency currency;
  System::Dispatcher dispatcher;
};

TEST_F(TestNetworkFiles, removalRefusesAnythingButATreeInsideTheRunFolder) {
  TestNetwork network(dispatcher, currency);
  network.setRunFolder(root + "/run");
  // Covers the ways a path can miss the tree: empty, relative, the run folder itself with and
  // without a final slash, a neighbour, a neighbour reached through "..", one reached through a
  // link, and a folder above. The link and the ".." path begin with the run folder's name, so
  // comparing prefixes would let them through.
  const std::string refused[] = {"",
                                 "/",
                                 ".",
                                 root + "/run",
                                 root + "/run/",
                                 root + "/outside",
                                 root + "/run/../outside",
                                 root + "/run/escape",
                                 "/tmp"};
  for (const auto& path : refused) {
    EXPECT_THROW(network.removeDataDirectory(path), std::runtime_error) << "\"" << path << "\"";
  }
  // An exception alone does not prove that nothing was deleted, so both sides of the boundary are
  // looked at as well.
  EXPECT_TRUE(fs::exists(root + "/outside"));
  EXPECT_TRUE(fs::exists(root + "/run/node0/sub/file"));

  // The accepted case, with nested content, shows that the guard does not simply refuse everything
  // and that removal goes through the whole tree.
  network.removeDataDirectory(root + "/run/node0");
  EXPECT_FALSE(fs::exists(root + "/run/node0"));
}

// A node program that ends badly, or leaves a sanitizer report where the harness told it to,
// fails the network's shutdown (after the cleanup), with the report printed. The stand-in
// program is a script that does what its case says and finds its report path where a
// sanitizer runtime would: the last log_path of ASAN_OPTIONS.
TEST_F(TestNetworkFiles, shutdownFailsOnANodeProgramsStatusOrSanitizerReport) {
  struct Case {
    const char* what;
    std::string script;
    std::string failure;  // what shutdown's exception says, "" for none
  };
  // The ## form strips the longest match, so what stays is the text after the last log_path=. From
  // "a=0:log_path=/elsewhere:log_path=/x" it leaves "/x", and the report goes to "/x." followed by
  // the script's process id.
  const std::string report = "p=\"${ASAN_OPTIONS##*log_path=}\"; echo \"ERROR: AddressSanitizer: stand-in\" >\"$p.$$\"\n";
  // A death by signal is reported as 128 plus the signal number, so signal 9 gives 137. When both
  // things go wrong, the status comes before the report in the message.
  const Case cases[] = {
      {"clean", "exit 0\n", ""},
      {"status 3", "exit 3\n", "node programs failed: node 0 exited with status 3; "},
      {"report, status 0", report + "exit 0\n", "node programs failed: node 0 wrote a sanitizer report; "},
      {"report, status 1", report + "exit 1\n",
       "node programs failed: node 0 exited with status 1; node 0 wrote a sanitizer report; "},
      {"killed by a signal", "kill -9 $$\n", "node programs failed: node 0 exited with status 137; "},
  };
  const std::string program = root + "/stand-in-node";
  // Copied into a string before setenv runs, since changing the environment may invalidate the
  // pointer getenv returned. The pointer itself is used later just to tell "unset" from "set but
  // empty".
  const char* before = std::getenv("ASAN_OPTIONS");
  const std::string saved = before != nullptr ? before : "";
  ::setenv("ASAN_OPTIONS", "detect_leaks=0:log_path=/elsewhere", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The stream is a temporary and is closed at once. Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream(program, std::ios::trunc) << "#!/bin/sh\n" << c.script;
    fs::permissions(program, fs::perms::owner_all);
    TestNodeConfiguration cfg;
    cfg.dataDirectory = root + "/run/node0";
    cfg.executablePath = program;
    cfg.rpcBindPort = 0;  // nothing answers: the stop request fails at once
    // A new network for each case, so a failure recorded for one script cannot show up in the
    // next. The cases can share one data directory because shutdown removes it.
    TestNetwork network(dispatcher, currency);
    network.setRunFolder(root + "/run");
    network.addNode(cfg);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string failure;
    try {
      network.shutdown();
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.failure, failure);
    // Both sides are truth values: the report must appear on standard error for exactly the two
    // scripts that write one. Printing it elsewhere, or printing one for a clean run, fails alike.
    EXPECT_EQ(c.script == report + "exit 0\n" || c.script == report + "exit 1\n",
              err.find("ERROR: AddressSanitizer: stand-in") != std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(cfg.dataDirectory)) << "the data directory stays removed on failure too";
  }
  if (before != nullptr) {
    ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
}

// Follows addNode through its steps by looking at what is left behind. The directory is emptied
// and seeded before the program is looked for, and the configuration file is not written if the
// program is missing.
TEST_F(TestNetworkFiles, addNodeRefusesAMissingProgramAfterPreparingTheDirectoryAndSeeds) {
  fs::create_directories(root + "/seed");
  std::ofstream(root + "/seed/testnet_blockindexes.dat") << "i";
  std::ofstream(root + "/seed/testnet_blocks.dat") << "b";
  TestNetwork network(dispatcher, currency);
  network.setRunFolder(root + "/run");
  TestNodeConfiguration cfg;
  cfg.dataDirectory = root + "/run/node0";
  cfg.blockchainDirectory = root + "/seed";
  cfg.executablePath = root + "/no-such-program";
  try {
    network.addNode(cfg);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("daemon binary wasn't found", e.what());
  }
  // The leftover went, the required seeds came, the optional ones were skipped.
  EXPECT_FALSE(fs::exists(root + "/run/node0/sub"));
  EXPECT_TRUE(fs::exists(root + "/run/node0/testnet_blocks.dat"));
  EXPECT_TRUE(fs::exists(root + "/run/node0/testnet_blockindexes.dat"));
  EXPECT_FALSE(fs::exists(root + "/run/node0/daemon.conf"));
  // The failed node was not added to the network, so even index 0 is out of range.
  EXPECT_THROW(network.getNode(0), std::runtime_error);

  // A required seed file missing: nothing is started.
  fs::remove(root + "/seed/testnet_blocks.dat");
  // filesystem_error is itself a runtime_error. Naming the narrower type shows that the copy
  // failed, and not the later search for the program, which is still missing too.
  EXPECT_THROW(network.addNode(cfg), fs::filesystem_error);
  EXPECT_EQ(0u, network.nodeCount());
  // With no nodes there is nothing to wait for, so this has to return without an exception.
  network.waitNodesReady();
}

TEST(RPCTestNode, aNodeThatNeverAnswersFailsWithinTheExchangeBound) {
  // A loopback listener that never accepts: the connect completes from the backlog, the
  // request is sent, and no answer ever comes.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The port is left at 0, which lets the kernel choose a free one. getsockname then tells which
  // it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  ASSERT_EQ(0, ::listen(listener, 8));
  socklen_t length = sizeof(address);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  System::Dispatcher dispatcher;
  RPCTestNode node(ntohs(address.sin_port), dispatcher);
  // Brings the bound down so that both exchanges below run into it quickly.
  node.setExchangeBound(std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  // A height of 0 is how this call reports failure, and it prints nothing. That is why the capture
  // starts after it, before the call that does print.
  EXPECT_EQ(0u, node.getLocalHeight());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(node.stopMining());
  EXPECT_EQ("stopMining() RPC call fail: RPC call timed out", testing::internal::GetCapturedStdout());
  // Two exchanges of 200 ms should take about 0.4 s. The wide margin allows for a loaded machine
  // and still catches a call that ignores the bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ::close(listener);
}

// A stand-in for a node's RPC on 127.0.0.1 (port chosen by the kernel): a thread of its own
// answers every request with one canned HTTP response and closes the connection. Keeps the
// request line of the last request.
class StandInHttpServer {
public:
  // The thread starts last, once the listener and the port are set, because serve uses the
  // listener at once. When a step fails the constructor throws before there is a thread to join.
  StandInHttpServer() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
      throw std::runtime_error("stand-in server: socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 8) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(listener);
      throw std::runtime_error("stand-in server: bind/listen");
    }
    port = ntohs(address.sin_port);
    thread = std::thread([this] { serve(); });
  }

  // The order matters: the flag ends the loop, join waits for it, and the listener is closed after
  // that. Closing it earlier would leave serve polling a descriptor that may already belong to
  // something else.
  ~StandInHttpServer() {
    stopping = true;
    thread.join();
    ::close(listener);
  }

  uint16_t getPort() const { return port; }

  // Takes effect for requests read from then on. The tests set the answer before making the call
  // it is meant for.
  void answerWith(const std::string& response) {
    std::lock_guard<std::mutex> lock(mutex);
    answer = response;
  }

  std::string lastRequestLine() {
    std::lock_guard<std::mutex> lock(mutex);
    return requestLine;
  }

private:
  // Handles one connection after another. A client that sends no complete request is dropped
  // without an answer and leaves the request line as it was.
  void serve() {
    while (!stopping) {
      pollfd ready{listener, POLLIN, 0};
      // The 50 ms limit is what lets an idle server see the stop flag. Without it the destructor's
      // join could wait for a connection that does not come.
      if (::poll(&ready, 1, 50) <= 0) {
        continue;
      }
      int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        continue;
      }
      std::string request;
      // The request is read to its end before the reply goes out. Closing a socket with unread
      // input can reset the connection, and the client could then lose the answer.
      if (readRequest(connection, request)) {
        std::string reply;
        {
          std::lock_guard<std::mutex> lock(mutex);
          // Stored before the reply is sent, so a test that has received its answer finds the
          // matching request line. The line end is sure to exist, as readRequest succeeds only
          // after a complete head.
          requestLine = request.substr(0, request.find("\r\n"));
          reply = answer;
        }
        size_t sent = 0;
        while (sent < reply.size()) {
          // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a vanished
          // client into an error return, where SIGPIPE would end the test program.
          ssize_t n = ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) {
            break;
          }
          sent += static_cast<size_t>(n);
        }
      }
      ::close(connection);
    }
  }

  // Reads the head and a body of Content-Length bytes; false when the client went away or took
  // longer than 5 s.
  static bool readRequest(int connection, std::string& request) {
    // npos stands for "total length not known yet", and the head is parsed a single time, when its
    // end first appears.
    size_t expected = std::string::npos;
    char buffer[4096];
    for (;;) {
      size_t headEnd = request.find("\r\n\r\n");
      if (headEnd != std::string::npos && expected == std::string::npos) {
        size_t bodyLength = 0;
        std::string head = request.substr(0, headEnd);
        for (auto& c : head) {
          // Header names may come in any case, so the search runs on a lower-case copy. The cast
          // to unsigned char is needed because tolower is undefined for negative values other than
          // EOF.
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        size_t field = head.find("content-length:");
        if (field != std::string::npos) {
          // 15 is the length of "content-length:". stoul skips the blank after it and stops at the
          // line end. Without the field the body counts as empty.
          bodyLength = std::stoul(head.substr(field + 15));
        }
        // The 4 is the blank line that ends the head. A head of 100 bytes and a body of 20 give
        // 124 bytes to wait for.
        expected = headEnd + 4 + bodyLength;
      }
      if (expected != std::string::npos && request.size() >= expected) {
        return true;
      }
      pollfd ready{connection, POLLIN, 0};
      // The 5 s apply to each wait for more bytes, so a client that keeps sending is not cut off.
      if (::poll(&ready, 1, 5000) <= 0) {
        return false;
      }
      ssize_t n = ::recv(connection, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        return false;
      }
      request.append(buffer, static_cast<size_t>(n));
    }
  }

  int listener = -1;
  uint16_t port = 0;
  // Written by the destructor's thread and read by the serving one, hence atomic.
  std::atomic<bool> stopping{false};
  // Guards the answer and the request line, which the test and the serving thread both use.
  std::mutex mutex;
  std::string answer;
  std::string requestLine;
  std::thread thread;
};

// The length is computed from the body, so the faults in the table below lie in status or content
// and not in the framing.
std::string httpAnswer(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The result goes in as it is, without quoting, so callers pass text that is already JSON.
std::string jsonRpcResult(const std::string& result) {
  return httpAnswer("200 OK", "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":" + result + "}");
}

// A block template as a node would send it: a version-1 block with a stamp to recognise it by.
std::string templateHex(const std::string& trailing) {
  // Just the fields set here matter to the test. The timestamp is the one looked for afterwards,
  // to tell a filled block from an untouched one.
  Quorvel::Block block;
  block.majorVersion = 1;
  block.timestamp = 1234567;
  block.baseTransaction.version = 1;
  std::vector<uint8_t> bytes;
  Common::VectorOutputStream stream(bytes);
  Quorvel::BinaryOutputStreamSerializer serializer(stream);
  Quorvel::serialize(block, serializer);
  // The trailing text joins the hex digits, so "00" adds a single byte after a complete block.
  return Common::toHex(bytes) + trailing;
}

// The difficulty of 77 differs from the 0 the test starts with, which shows whether the field was
// taken over.
std::string templateAnswer(const std::string& blob) {
  return jsonRpcResult("{\"difficulty\":77,\"height\":5,\"reserved_offset\":0,\"blocktemplate_blob\":\"" + blob +
                       "\",\"status\":\"OK\"}");
}

// 64 digits for the 32 bytes of a hash. The table cuts two digits off or adds two, which makes it
// one byte too short or too long.
const std::string TAIL_HASH = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string headerAnswer(const std::string& hash) {
  return jsonRpcResult(
      "{\"block_header\":{\"major_version\":1,\"minor_version\":0,\"timestamp\":0,\"prev_hash\":\"\","
      "\"nonce\":0,\"orphan_status\":false,\"height\":4,\"depth\":0,\"hash\":\"" +
      hash + "\",\"difficulty\":1,\"reward\":0},\"status\":\"OK\"}");
}

// Every failure of an exchange with a node gives the operation's failure result, its report
// (on standard output or in the harness log), and nothing worse. The rows that succeed show
// that the stand-in answers are read as a node's would be.
TEST(RPCTestNode, faultyAnswersFailTheOperationWithItsReportAndNothingWorse) {
  // The order is used: each value is also the index of its request path in the paths array, so the
  // two have to be changed together.
  enum Operation { START_MINING, STOP_MINING, STOP_DAEMON, LOCAL_HEIGHT, BLOCK_TEMPLATE, SUBMIT_BLOCK, TAIL_ID };
  struct Case {
    const char* what;
    Operation operation;
    std::string answer;
    // One number for the different return types, so the rows can share a single comparison.
    uint64_t result;  // the bool as 0/1, or the height
    std::string out;  // standard output
    std::string log;  // the harness log line, "" for none
  };
  const std::string notJson = httpAnswer("200 OK", "<html>busy</html>");
  const std::string noResult = httpAnswer("200 OK", "{\"jsonrpc\":\"2.0\",\"id\":0}");
  const std::string empty = httpAnswer("200 OK", "");
  // The body would pass as a good answer with height 9, so just the HTTP status can make these
  // rows fail.
  const std::string serverError = httpAnswer("500 Internal Server Error", "{\"status\":\"OK\",\"height\":9}");
  // Also carries a height of 9 although the rows expect 0: a status other than OK has to outweigh
  // the fields next to it.
  const std::string busy = httpAnswer("200 OK", "{\"status\":\"BUSY\",\"height\":9}");
  const std::string exactTemplate = templateHex("");
  // Two hex digits are one byte, so the block ends just before its last byte while the text stays
  // valid hex.
  const std::string shortTemplate = exactTemplate.substr(0, exactTemplate.size() - 2);
  const Case cases[] = {
      {"HTTP 500, HTTP JSON", STOP_MINING, serverError, 0, "stopMining() RPC call fail: HTTP status: 8", ""},
      {"HTTP 500, height", LOCAL_HEIGHT, serverError, 0, "", ""},
      {"HTTP 500, JSON-RPC", TAIL_ID, serverError, 0, "",
       "JSON-RPC call getTailBlockId() failed: JSON-RPC call failed, HTTP status = 500"},
      {"HTTP 404, JSON-RPC", SUBMIT_BLOCK, httpAnswer("404 Not Found", ""), 0, "",
       "RPC call of submit_block returned error: JSON-RPC call failed, HTTP status = 404"},
      {"status BUSY", STOP_DAEMON, busy, 0, "stopDaemon() RPC call fail: BUSY", ""},
      {"status BUSY, height", LOCAL_HEIGHT, busy, 0, "", ""},
      {"status BUSY, JSON-RPC", BLOCK_TEMPLATE, jsonRpcResult("{\"status\":\"BUSY\"}"), 0, "",
       "JSON-RPC call getBlockTemplate() failed: BUSY"},
      {"empty body, HTTP JSON", START_MINING, empty, 0, "startMining() RPC call fail: ", ""},
      {"empty body, height", LOCAL_HEIGHT, empty, 0, "", ""},
      {"empty body, JSON-RPC", TAIL_ID, empty, 0, "", "JSON-RPC call getTailBlockId() failed: Parse error"},
      {"not JSON, HTTP JSON", STOP_MINING, notJson, 0, "stopMining() RPC call fail: Failed to parse JSON response",
       ""},
      {"not JSON, height", LOCAL_HEIGHT, notJson, 0, "", ""},
      {"not JSON, JSON-RPC", SUBMIT_BLOCK, notJson, 0, "", "RPC call of submit_block returned error: Parse error"},
      {"no result, submit", SUBMIT_BLOCK, noResult, 0, "", "RPC call of submit_block returned error: "},
      {"no result, template", BLOCK_TEMPLATE, noResult, 0, "", "JSON-RPC call getBlockTemplate() failed: "},
      {"no result, tail", TAIL_ID, noResult, 0, "", "JSON-RPC call getTailBlockId() failed: "},
      {"template, trailing byte", BLOCK_TEMPLATE, templateAnswer(templateHex("00")), 0, "", ""},
      {"template, one byte short", BLOCK_TEMPLATE, templateAnswer(shortTemplate), 0, "",
       "JSON-RPC call getBlockTemplate() failed: Failed to read from IInputStream"},
      {"template, blob not hex", BLOCK_TEMPLATE, templateAnswer("zz"), 0, "",
       "JSON-RPC call getBlockTemplate() failed: fromHex: invalid string"},
      {"template, exact", BLOCK_TEMPLATE, templateAnswer(templateHex("")), 1, "", ""},
      {"hash of 62 digits", TAIL_ID, headerAnswer(TAIL_HASH.substr(2)), 0, "", ""},
      {"hash of 66 digits", TAIL_ID, headerAnswer(TAIL_HASH + "00"), 0, "", ""},
      {"hash of 64 digits", TAIL_ID, headerAnswer(TAIL_HASH), 1, "", ""},
      {"height", LOCAL_HEIGHT, httpAnswer("200 OK", "{\"status\":\"OK\",\"height\":9}"), 9, "", ""},
      {"stop", STOP_DAEMON, httpAnswer("200 OK", "{\"status\":\"OK\"}"), 1, "", ""},
  };
  // The last three operations share /json_rpc, where the method is named in the request body and
  // not in the path.
  const char* const paths[] = {"/start_mining", "/stop_mining", "/stop_daemon", "/getinfo",
                               "/json_rpc",     "/json_rpc",    "/json_rpc"};

  StandInHttpServer server;
  System::Dispatcher dispatcher;
  // The harness logger is shared by the whole process, so its threshold is put back at the end for
  // the tests that follow.
  const int threshold = CLogger::Instance().threshold();
  CLogger::Instance().setThreshold(CLogger::INFO);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.answerWith(c.answer);
    // A new handle for each row, so no state from an earlier faulty answer can influence the next
    // one.
    RPCTestNode node(server.getPort(), dispatcher);
    // Far longer than a local answer needs, so the rows fail through their content and not through
    // a timeout.
    node.setExchangeBound(std::chrono::milliseconds(10000));
    Quorvel::Block block;
    uint64_t difficulty = 0;
    Crypto::Hash id{};
    uint64_t result = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    switch (c.operation) {
      case START_MINING:
        result = node.startMining(1, "address");
        break;
      case STOP_MINING:
        result = node.stopMining();
        break;
      case STOP_DAEMON:
        result = node.stopDaemon();
        break;
      case LOCAL_HEIGHT:
        result = node.getLocalHeight();
        break;
      case BLOCK_TEMPLATE:
        result = node.getBlockTemplate("address", block, difficulty);
        break;
      case SUBMIT_BLOCK:
        result = node.submitBlock("00");
        break;
      case TAIL_ID:
        result = node.getTailBlockId(id);
        break;
    }
    // Both captures end before the comparisons, so the messages of a failing check are shown and
    // not swallowed.
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.out, out);
    // Compares the whole of standard error, so a second log line or one for a silent row fails as
    // well.
    EXPECT_EQ(c.log.empty() ? "" : "[harness 4] " + c.log + "\n", err);
    // find returns 0 when the request line begins with this text, which checks the method, the
    // path and the version together.
    EXPECT_EQ(0u, server.lastRequestLine().find(std::string("POST ") + paths[c.operation] + " HTTP/1.1"))
        << server.lastRequestLine();
    // Leaves out the rows whose answer has no template at all, where the difficulty stays 0.
    if (c.operation == BLOCK_TEMPLATE && c.answer.find("blocktemplate_blob") != std::string::npos) {
      // The difficulty is taken before the blob is read; a blob that reads fills the block.
      EXPECT_EQ(77u, difficulty);
      // A trailing byte fails the call after the block has been read, so the block is filled
      // although the result is 0. The conversion to a string is needed because comparing two
      // character pointers would compare addresses.
      if (c.result == 1 || c.what == std::string("template, trailing byte")) {
        EXPECT_EQ(1234567u, block.timestamp);
      }
    }
    if (c.operation == TAIL_ID && c.result == 1) {
      EXPECT_EQ(TAIL_HASH, Common::podToHex(id));
    }
  }
  CLogger::Instance().setThreshold(threshold);
}

TEST(Process, reportsExitStatusSignalsAndBoundedWaits) {
  Process ok;
  // Standard input is /dev/null, not whatever the harness had.
  ok.startChild("/bin/sh", {"-c", "[ \"$(readlink /proc/self/fd/0)\" = /dev/null ]"});
  EXPECT_EQ(0, ok.wait());
  // The first wait has collected the child, so there is no status left to fetch, and a second call
  // says so with -1.
  EXPECT_EQ(-1, ok.wait());

  // A child that closes its output and still writes ends normally; the harness goes on.
  Process closing;
  // The shell closes both outputs, so its echoes fail, and it then exits with 3. That number shows
  // the script ran to its end.
  closing.startChild("/bin/sh", {"-c", "exec >&- 2>&-; echo lost; echo lost >&2; exit 3"});
  EXPECT_EQ(3, closing.wait());

  Process sleeper;
  sleeper.startChild("/bin/sleep", {"30"});
  int status = 0;
  // A wait that runs out reports false and leaves the child alone, which the check of running()
  // confirms.
  EXPECT_FALSE(sleeper.waitFor(std::chrono::milliseconds(100), status));
  EXPECT_TRUE(sleeper.running());
  sleeper.kill(SIGKILL);
  EXPECT_TRUE(sleeper.waitFor(std::chrono::seconds(10), status));
  // The same rule as in the network's shutdown message: signal 9 is reported as 128 + 9 = 137.
  EXPECT_EQ(128 + SIGKILL, status);

  Process missing;
  // A program that cannot be executed is reported by startChild itself, so callers need not guess
  // it from a later exit status.
  EXPECT_THROW(missing.startChild("/no/such/program", {}), std::runtime_error);
}

}  // namespace
