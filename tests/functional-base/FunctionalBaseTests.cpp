// The functional base without a node: its configuration files, program choice and command line
// (through a stand-in program), the reaping of node processes and the exit of the harness when
// one ended badly, template mining, and the mining, pool and peer waits over stand-ins of the
// node handle, the node client and the wallet. No check sends anything over a network.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "Common/StringTools.h"
#include "Logging/ConsoleLogger.h"
#include "Serialization/BinarySerializationTools.h"
#include "chain-records/ChainRecordSerialization.h"
#include "chain/Account.h"
#include "chain/Currency.h"
#include "dispatcher/Dispatcher.h"
#include "functional-base/BaseProbe.h"
#include "functional-base/Fakes.h"
#include "functional-harness/Process.h"

using namespace FunctionalBaseTests;
using namespace std::chrono_literals;
using Tests::Common::BaseFunctionalTestsConfig;
using Topology = Tests::Common::BaseFunctionalTests::Topology;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty list, so a comparison with expected lines fails
// instead of throwing. A last line without a newline still counts.
std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    lines.push_back(line);
  }
  return lines;
}

// `text` as a pattern of a death test's message that matches exactly it.
std::string literalPattern(const std::string& text) {
  // Characters with a meaning in a regular expression get a backslash: "data.1" becomes "data\.1",
  // so the dot no longer matches just any character.
  std::string pattern;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
      pattern += '\\';
    }
    pattern += c;
  }
  return pattern;
}

// Returns the message so that it can be compared in one expression. Exceptions derived from
// runtime_error are caught too; those of other kinds pass through and fail the check.
std::string runtimeErrorText(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

// Gives a check its own directory tree, with node data under "data" and copied programs beside it,
// so that clearing one does not touch the other.
class BaseChecks : public testing::Test {
protected:
  BaseChecks() : currency(Quorvel::CurrencyBuilder(logger).testnet(true).currency()) {
    char pattern[] = "functional-base-XXXXXX";
    root = fs::absolute(::mkdtemp(pattern)).string();
    config.dataDir = root + "/data";
    // This directory is never made, so a base finds no program unless the check sets `daemons` or
    // another `daemonDir` first.
    config.daemonDir = root + "/no-programs";
    fs::create_directory(config.dataDir);
  }
  ~BaseChecks() override { fs::remove_all(root); }

  // Uses `config` as it stands at the call, so a check has to change the configuration before
  // making the base.
  std::unique_ptr<BaseProbe> makeBase() { return std::make_unique<BaseProbe>(dispatcher, currency, config); }

  // A copy of the stand-in program at `path` (a copy, not a link: it reports its own path).
  std::string standIn(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // copy_file throws when the target exists, so a path can be used once, or again only after the
    // old copy is removed.
    fs::copy_file(FAKE_NODE_PROGRAM_PATH, path);
    return path.string();
  }

  // Starts node `index` of a prepared base and puts a stand-in handle in its slot, so that
  // stopping it sends nothing.
  static void startWithoutRpc(BaseProbe& base, size_t index) {
    // The process is a real child and its id stays recorded. Only the handle that startNode put in
    // the slot is replaced, so stopping still has a child to reap.
    base.startNode(index);
    base.nodeDaemons[index].reset(new FakeTestNode);
  }

  System::Dispatcher dispatcher;  // outlives every base made in a check
  Logging::ConsoleLogger logger{Logging::ERROR};
  Quorvel::Currency currency;
  BaseFunctionalTestsConfig config;
  std::string root;
};

// --- launch and stop ---------------------------------------------------------------------------

TEST_F(BaseChecks, daemonConfHoldsThePortsTheLogFileAndThePeersOfTheTopology) {
  struct Case {
    const char* name;
    Topology topology;
    std::vector<std::vector<int>> peers;  // peer-to-peer ports listed by each node
  };
  // In a line a node lists the one before it, in a star node 0 lists all others, and in a ring a
  // node lists the next one. The ring wraps: node 2 of 3 lists 9000, and a ring of one lists its
  // own port 9000.
  const std::vector<Case> cases = {
      {"line of 4", Topology::line, {{}, {9000}, {9001}, {9002}}},
      {"star of 3", Topology::star, {{9001, 9002}, {}, {}}},
      {"ring of 3", Topology::ring, {{9001}, {9002}, {9000}}},
      {"ring of 1", Topology::ring, {{9000}}},
      {"star of 1", Topology::star, {{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = makeBase();
    // Both values are needed before a start: the count bounds the node index and closes the ring,
    // and the shape decides the peers.
    base->prepareSlots(c.peers.size(), c.topology);
    for (size_t i = 0; i < c.peers.size(); ++i) {
      // The file is written before the program is looked for.
      EXPECT_EQ("daemon binary wasn't found", runtimeErrorText([&] { base->startNode(i); }));
      // Ports follow from the index: node 2 gets 9202 and 9002. The peers are appended after these
      // four lines.
      std::vector<std::string> expected = {"rpc-bind-port=" + std::to_string(9200 + i),
                                           "p2p-bind-port=" + std::to_string(9000 + i), "log-level=4",
                                           "log-file=test_Vokrad_" + std::to_string(i) + ".log"};
      for (int port : c.peers[i]) {
        expected.push_back("add-exclusive-node=127.0.0.1:" + std::to_string(port));
      }
      // Comparing whole lists also catches an extra line, a missing one and a changed order.
      EXPECT_EQ(expected, fileLines(config.dataDir + "/node" + std::to_string(i) + "/daemon.conf"))
          << "node " << i;
      EXPECT_FALSE(base->nodeDaemons[i]) << "a handle for a node that was not started";
    }
    EXPECT_TRUE(base->daemonPids.empty()) << "no child may be recorded when none was forked";
  }
}

TEST_F(BaseChecks, nodeProgramsComeFromTheListThenFromTheDaemonDirectoryWithTheirCommandLine) {
  // Two listed programs for three nodes: nodes 0 and 1 take theirs from the list, and node 2, past
  // its end, falls back to "Vokrad" in the daemon directory.
  config.daemons = {standIn(root + "/a/first"), standIn(root + "/b/second")};
  config.daemonDir = root + "/programs";
  std::string third = standIn(root + "/programs/Vokrad");
  auto base = makeBase();
  base->prepareSlots(3, Topology::line);
  for (size_t i = 0; i < 3; ++i) {
    startWithoutRpc(*base, i);
  }
  // Read before stopTestnet, which empties the list.
  ASSERT_EQ(3u, base->daemonPids.size());
  for (int pid : base->daemonPids) {
    EXPECT_GT(pid, 0);
  }
  // The stand-ins end with status 0: reaped without a word.
  base->stopTestnet();
  EXPECT_TRUE(base->daemonPids.empty());
  EXPECT_TRUE(base->nodeDaemons.empty());

  const std::vector<std::string> programs = {config.daemons[0], config.daemons[1], third};
  for (size_t i = 0; i < 3; ++i) {
    std::string dataDirectory = config.dataDir + "/node" + std::to_string(i);
    // The first line is the path of the program that ran; the second is its argv[0], "Vokrad" even
    // for programs with other file names. The last two lines show that the base starts a node with
    // standard output and standard error closed.
    std::vector<std::string> expected = {
        programs[i],  "Vokrad",    "--testnet", "--data-dir=" + dataDirectory, "--config-file=daemon.conf",
        "fd1 closed", "fd2 closed"};
    EXPECT_EQ(expected, fileLines(dataDirectory + "/started.txt")) << "node " << i;
  }
}

TEST_F(BaseChecks, anEmptyDataDirectoryMeansTheWorkingDirectoryAndOnlyMadeDirectoriesAreRemoved) {
  fs::path previous = fs::current_path();
  // An empty directory name is resolved against the working directory, so the check moves into its
  // own data directory to keep the files it makes inside the fixture's tree.
  fs::current_path(config.dataDir);
  config.dataDir = "";
  config.daemonDir = "";
  {
    // Lives in a block of its own, because the removal of directories is checked after its
    // destructor has run.
    auto base = makeBase();
    EXPECT_EQ(".", base->dataRoot);
    EXPECT_EQ(".", base->daemonDirectory);
    // Asking for the configuration already makes the node's directory, which is what marks it as
    // this base's to remove.
    Tests::TestNodeConfiguration cfg = base->createNodeConfiguration(0);
    EXPECT_EQ("./node0", cfg.dataDirectory);
    EXPECT_TRUE(fs::is_directory("node0"));
    EXPECT_EQ(9200, cfg.rpcBindPort);
    EXPECT_EQ(9000, cfg.p2pBindPort);
    EXPECT_TRUE(cfg.testnet);
    EXPECT_EQ(Tests::NodeKind::rpcDaemon, cfg.nodeKind);
    // These stay empty in the configuration even though the ports, the data directory and the kind
    // of node are filled in.
    EXPECT_TRUE(cfg.logFile.empty() && cfg.executablePath.empty() && cfg.blockchainDirectory.empty());
    EXPECT_TRUE(cfg.exclusivePeers.empty());

    // A directory that was there before is used but not this base's to remove.
    fs::create_directory("node1");
    std::ofstream("node1/keep.txt") << "keep";
    // Node 1 of a line has a neighbour only in a network of two, so the slots are prepared before
    // its peers are asked for.
    base->prepareSlots(2, Topology::line);
    EXPECT_EQ(std::vector<std::string>{"127.0.0.1:9000"}, base->createNodeConfiguration(1).exclusivePeers);
    // No program: the file is written, no child is made.
    EXPECT_EQ("daemon binary wasn't found", runtimeErrorText([&] { base->startNode(0); }));
    EXPECT_TRUE(fs::exists("node0/daemon.conf"));
  }
  EXPECT_FALSE(fs::exists("node0")) << "the directory the base made stays behind";
  EXPECT_TRUE(fs::exists("node1/keep.txt")) << "a directory the base did not make was removed";
  // Restored because the fixtures make their scratch directories relative to the working
  // directory, and this one is about to be deleted.
  fs::current_path(previous);
}

TEST_F(BaseChecks, startNodeRefusesAnIndexOutsideTheNetworkAndANodeStillRunning) {
  config.daemons = {standIn(root + "/a/first")};
  auto base = makeBase();
  base->prepareSlots(1, Topology::line);
  // One slot makes 0 the only valid index, so 1 is the first value past the end.
  EXPECT_EQ("Invalid node index", runtimeErrorText([&] { base->startNode(1); }));
  startWithoutRpc(*base, 0);
  int pid = base->daemonPids[0];
  // Any runtime_error counts as a refusal; its wording is not fixed here.
  EXPECT_NE("(nothing thrown)", runtimeErrorText([&] { base->startNode(0); }));
  EXPECT_EQ(pid, base->daemonPids[0]) << "the running node's process id was lost";
  // Reaps the one child that was started, so none outlives the check.
  base->stopTestnet();
}

TEST_F(BaseChecks, stopTestnetWithoutHandlesReturnsAtOnceAndLeavesTheProcessIdsAlone) {
  Tests::Process child;
  // A child the base did not start and that runs for 30 s, so a stop that waited for it would
  // overrun the limit below by far.
  child.startChild("/bin/sleep", {"30"});
  auto base = makeBase();
  // A process id without a handle: the list of handles is empty, and that alone must make the stop
  // return.
  base->daemonPids = {child.getPid()};
  auto start = Clock::now();
  base->stopTestnet();
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_EQ(std::vector<int>{child.getPid()}, base->daemonPids);
  EXPECT_TRUE(child.running());
  // The base must not be destroyed with this id on record; the child is killed and reaped here
  // instead.
  base->daemonPids.clear();
  child.kill(SIGKILL);
  // A killed child stays in the process table until it is waited for.
  child.wait();
}

TEST_F(BaseChecks, aLaunchWithoutNodesSaysSoAndHasNoNodeClientOrWallet) {
  auto base = makeBase();
  for (int launch = 0; launch < 3; ++launch) {
    SCOPED_TRACE(launch);
    // Capture starts before the launch and is read once per round, as googletest allows only one
    // capture of a stream at a time.
    testing::internal::CaptureStderr();
    if (launch == 0) {
      base->launchTestnet(0, Topology::star);
    } else if (launch == 1) {
      base->launchTestnetWithInprocNode(0);
    } else {
      base->launchInprocTestnet(0);
    }
    std::string log = testing::internal::GetCapturedStderr();
    // Compares two truth values, so it works both ways: the first two launches must print the
    // message and the in-process one must not.
    EXPECT_EQ(launch < 2, log.find("Testnet has no nodes") != std::string::npos) << log;
    EXPECT_EQ(0u, base->nodeCount);
    EXPECT_TRUE(base->nodeDaemons.empty());
    EXPECT_FALSE(base->mainNode);
    EXPECT_FALSE(base->workingWallet);
  }
}

// A node program found ended badly when it is reaped ends the harness with status 1, after the
// line on standard error; the other nodes are stopped first.
TEST_F(BaseChecks, aNodeProgramThatEndedBadlyEndsTheHarnessWithStatusOne) {
  struct Case {
    const char* name;
    const char* exitStatus;  // written to the stand-in's "exit-status"; null: not executable
    bool throughStopNode;
  };
  const Case cases[] = {
      {"exit status 3, stopTestnet", "3", false},
      {"killed by SIGKILL, stopTestnet", "-9", false},
      {"exit status 2, stopNode", "2", true},
      {"program that cannot be run", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leftovers of the previous case would spoil this one: the copy fails if the program is still
    // there, and an old "exit-status" would be obeyed again.
    fs::remove_all(root + "/a");
    fs::remove_all(config.dataDir + "/node1");
    std::string program = standIn(root + "/a/first");
    if (c.exitStatus == nullptr) {
      // Without execute permission the file is still found, so a child is forked and the failure
      // comes only when it tries to run the program.
      fs::permissions(program, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                      fs::perm_options::remove);
    } else {
      fs::create_directories(config.dataDir + "/node1");
      std::ofstream(config.dataDir + "/node1/exit-status") << c.exitStatus;
    }
    config.daemons = {standIn(root + "/a/healthy"), program};
    // The codes tell the outcomes apart: 7 means that the wait succeeded or took over 5 s, 0 that
    // the stop returned normally. Only 1, from the harness itself, passes.
    EXPECT_EXIT(
        {
          auto base = makeBase();
          base->prepareSlots(2, Topology::line);
          startWithoutRpc(*base, 0);
          startWithoutRpc(*base, 1);
          auto start = Clock::now();
          // A node whose process has ended is not polled for two minutes.
          if (base->waitDaemonReady(1) || Clock::now() - start > 5s) {
            std::exit(7);
          }
          if (c.throughStopNode) {
            base->stopNode(1);
          } else {
            base->stopTestnet();
          }
          std::exit(0);
        },
        testing::ExitedWithCode(1), "Process  \\(pid [0-9]+\\) failed");
  }
}

// A node program found ended while the base waits for it to answer ends the harness then, with
// status 1, naming its status, its sanitizer report and its folder (kept), instead of letting
// the run go on to fail minutes later in a wait on a node that is gone.
TEST_F(BaseChecks, aNodeProgramThatEndsBeforeItAnswersEndsTheHarnessAtOnceWithWhatItLeft) {
  fs::create_directories(config.dataDir + "/node0");
  std::ofstream(config.dataDir + "/node0/exit-status") << 3;
  std::ofstream(config.dataDir + "/node0/report") << "==1==ERROR: stand-in sanitizer report\n";
  config.daemons = {standIn(root + "/a/dying"), standIn(root + "/a/healthy")};
  // Normalised so that it can match the path in the message; "x//node0" and "x/./node0" both
  // become "x/node0".
  const std::string folder = fs::path(config.dataDir + "/node0").lexically_normal().string();
  // The pattern also fixes the order on standard error: the report first, then the line naming the
  // node, its status and its folder, then the process failure.
  EXPECT_EXIT(
      {
        auto base = makeBase();
        base->prepareSlots(2, Topology::line);
        startWithoutRpc(*base, 0);
        startWithoutRpc(*base, 1);
        base->waitDaemonReady(0);
        std::exit(7);  // the wait must not come back
      },
      testing::ExitedWithCode(1),
      "stand-in sanitizer report.*node 0 \\(pid [0-9]+\\) ended before it answered: it exited with "
      "status 3; its files are in " + literalPattern(folder) + "\n.*Process  \\(pid [0-9]+\\) failed");
  // The child of the death test has exited by now, so this looks at what its exit left on disk.
  EXPECT_TRUE(fs::exists(folder + "/started.txt")) << "the node's folder was removed";
}

// --- template mining ---------------------------------------------------------------------------

TEST_F(BaseChecks, preparedBlocksAreStampedFromAYearAgoInStepsOfTwoBlockSpacings) {
  // The base takes its starting time when it is made. Reading the clock on both sides brackets
  // that moment, so a second that ticks over in between does no harm.
  uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  auto base = makeBase();
  uint64_t after = static_cast<uint64_t>(std::time(nullptr));
  FakeTestNode node;
  Quorvel::Block block;
  // An arbitrary marker that must come back unchanged from the submitted block.
  block.nonce = 77;
  // The call takes the block as a temporary, so a copy is passed and `block` can be used again.
  ASSERT_TRUE(base->prepareAndSubmitBlock(node, Quorvel::Block(block)));
  ASSERT_TRUE(base->prepareAndSubmitBlock(node, Quorvel::Block(block)));
  ASSERT_EQ(2u, node.submitted.size());
  Quorvel::Block first;
  Quorvel::Block second;
  // The node receives hex text; decoding it checks the block as it was sent, not as it was handed
  // in.
  ASSERT_TRUE(Quorvel::fromBinaryArray(first, Common::fromHex(node.submitted[0])));
  ASSERT_TRUE(Quorvel::fromBinaryArray(second, Common::fromHex(node.submitted[1])));
  // 31536000 is 365 days of 86400 seconds. With a clock at 2000000000 the stamp would be
  // 1968464000, or slightly more if time passed before the base was made.
  EXPECT_GE(first.timestamp, before - 31536000);
  EXPECT_LE(first.timestamp, after - 31536000);
  // With a block time of 120 s, for example, stamps would lie 240 s apart.
  const uint64_t step = 2 * currency.blockTimeTarget();
  EXPECT_EQ(first.timestamp + step, second.timestamp);
  EXPECT_EQ(77u, second.nonce) << "only the timestamp may change";
  // Holds the stamp the next block will get, not the last one used.
  EXPECT_EQ(second.timestamp + step, base->nextTimestamp);

  // A refused block still uses up its timestamp.
  node.submitResult = false;
  EXPECT_FALSE(base->prepareAndSubmitBlock(node, Quorvel::Block(block)));
  // Two steps past the second block: one was already due to the third block, and its refusal did
  // not give that stamp back.
  EXPECT_EQ(second.timestamp + 2 * step, base->nextTimestamp);
}

// A template is submitted with only its timestamp changed, so no nonce is searched for, and a
// difficulty above 1 has to end the run before anything is sent.
TEST_F(BaseChecks, mineBlocksSubmitsTemplatesOfDifficultyOneAndStopsAtTheFirstFailure) {
  Quorvel::AccountBase account;
  account.generate();
  const auto& address = account.getAccountKeys().address;
  struct Case {
    const char* name;
    size_t count;
    uint64_t difficulty;
    bool templateResult;
    bool submitResult;
    bool result;
    size_t submissions;
  };
  // The submissions show where a run stopped: a bad template gives 0, a refused block 1 because it
  // was sent before the refusal, and a full run as many as were asked for.
  const Case cases[] = {
      {"no block: the node is not asked", 0, 1, true, true, true, 0},
      {"three blocks", 3, 1, true, true, true, 3},
      {"difficulty 2", 3, 2, true, true, false, 0},
      {"no template", 3, 1, false, true, false, 0},
      {"block refused", 3, 1, true, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = makeBase();
    FakeTestNode node;
    node.templateDifficulty = c.difficulty;
    node.templateResult = c.templateResult;
    node.submitResult = c.submitResult;
    EXPECT_EQ(c.result, base->mineBlocks(node, address, c.count));
    EXPECT_EQ(c.submissions, node.submitted.size());
    if (c.count == 0) {
      // Covers all calls, not just submissions: with a count of 0 not even a template may be
      // requested.
      EXPECT_EQ(0, node.calls.load());
    } else {
      // The node takes the address as text. In the failing cases a template was still requested,
      // so `at(0)` exists there too.
      EXPECT_EQ(currency.accountAddressAsString(address), node.templateAddresses.at(0));
    }
  }
}

// --- node 0's miner and wallets ----------------------------------------------------------------

TEST_F(BaseChecks, miningNeedsNodeZeroAndAWallet) {
  auto base = makeBase();
  // Without any node all three calls must return false and not touch slot 0, which does not exist
  // yet.
  EXPECT_FALSE(base->startMining(1));
  EXPECT_FALSE(base->stopMining());
  EXPECT_FALSE(base->mineBlock());

  // The base owns the node; the plain pointer is kept only to read the counters and is valid as
  // long as the slot is filled.
  auto* node = new FakeTestNode;
  base->nodeDaemons.emplace_back(node);
  EXPECT_FALSE(base->startMining(1));
  EXPECT_FALSE(base->mineBlock());
  EXPECT_EQ(0, node->calls.load()) << "the node was asked although there is no wallet";
  // Stopping needs only the node, so it works while there is still no wallet.
  EXPECT_TRUE(base->stopMining());
  EXPECT_EQ(1, node->stopMiningCalls);

  base->workingWallet.reset(new FakeWallet);
  EXPECT_TRUE(base->startMining(2));
  EXPECT_EQ(2, node->stopMiningCalls) << "mining is stopped before it is started again";
  EXPECT_EQ("fake-address", node->minerAddress);
  // A miner that cannot be stopped must not be started again: the start count below stays at 1,
  // from the earlier success.
  node->stopMiningResult = false;
  EXPECT_FALSE(base->startMining(2));
  EXPECT_EQ(1, node->startMiningCalls);
}

TEST_F(BaseChecks, makeWalletNeedsANodeClient) {
  auto base = makeBase();
  std::unique_ptr<Quorvel::IWalletLegacy> wallet;
  std::unique_ptr<Quorvel::INode> client;
  // The client is still null here. The call has to return false and leave the wallet empty.
  EXPECT_FALSE(base->makeWallet(wallet, client, "pass"));
  EXPECT_FALSE(wallet);
  client.reset(new INodeDummyStub);
  ASSERT_TRUE(base->makeWallet(wallet, client, "pass"));
  ASSERT_TRUE(wallet);
  EXPECT_FALSE(wallet->getAddress().empty());
  wallet->shutdown();
  // The wallet has to go before the client it works with. Left to the end of the scope, the client
  // would be destroyed first, as it was declared last.
  wallet.reset();
}

TEST_F(BaseChecks, mineBlockWaitsForACoinbaseTransactionWithinItsBound) {
  struct Case {
    const char* name;
    bool startResult;
    bool coinbase;
    bool result;
    // One stop comes before mining starts and one after the wait, which makes 2 whether or not a
    // coinbase was seen. When the miner does not start there is nothing to stop afterwards, which
    // leaves 1.
    int stopCalls;
  };
  const Case cases[] = {
      {"coinbase seen", true, true, true, 2},
      {"only other transactions: gives up", true, false, false, 2},
      {"miner does not start", false, true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = makeBase();
    base->miningPause = 10ms;
    // The transaction is announced after 150 ms, well within this bound, so the second case gives
    // up because of the kind of transaction and not because none came.
    base->coinbaseWaitBound = 400ms;
    auto* node = new FakeTestNode;
    node->startMiningResult = c.startResult;
    base->nodeDaemons.emplace_back(node);
    auto* wallet = new FakeWallet;
    std::unique_ptr<Quorvel::IWalletLegacy> owner(wallet);
    // Set before the announcement, so the observer cannot read the old value.
    wallet->coinbase = c.coinbase;
    wallet->announceTransaction(150ms);
    auto start = Clock::now();
    EXPECT_EQ(c.result, base->mineBlock(owner));
    // Far above the 400 ms bound to allow for a slow machine, yet low enough to show that the
    // shortened bound was used.
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_EQ(c.stopCalls, node->stopMiningCalls);
    // Holds for the failed start too, since the fake records the address before it returns its
    // result.
    EXPECT_EQ("fake-address", node->minerAddress);
    EXPECT_EQ(0, wallet->observerCount()) << "the coinbase observer was left on the wallet";
  }
}

// --- pool and peer waits -----------------------------------------------------------------------

class PoolChecks : public BaseChecks {
protected:
  PoolChecks() : base(makeBase()) {
    node = new FakeTestNode;
    // Differs from the all-zero default, so a request that did not pass on the node's tail block
    // would be noticed.
    node->tailBlockId.data[0] = 42;
    base->nodeDaemons.emplace_back(node);
  }
  std::unique_ptr<BaseProbe> base;
  FakeTestNode* node;
  std::vector<std::unique_ptr<Quorvel::ITransactionReader>> pool;
};

TEST_F(PoolChecks, aPoolOfTheExpectedSizeEndsTheWaitAfterOneRead) {
  FakeNodeClient client;
  // The fields are, in order: chain is current, number of transactions, error, never answered.
  client.answerPool({{true, 2, {}, false}});
  // Three old entries against an answer of two: appending would give 5 and keeping them 3, so only
  // a replaced list has size 2.
  pool.push_back(Quorvel::createTransaction());
  pool.push_back(Quorvel::createTransaction());
  pool.push_back(Quorvel::createTransaction());
  auto start = Clock::now();
  EXPECT_TRUE(base->waitForPoolSize(0, client, 2, pool));
  EXPECT_LT(Clock::now() - start, 900ms);
  EXPECT_EQ(2u, pool.size()) << "the pool read must replace what the vector held";
  EXPECT_EQ(1, client.poolRequestCount());
  EXPECT_EQ(1, node->tailCalls);
  EXPECT_EQ(node->tailBlockId, client.knownBlocks.at(0));
  EXPECT_EQ(0, client.observerCount());
}

TEST_F(PoolChecks, theWholePoolIsAskedForAgainWhileTheChainMovesWithinABound) {
  FakeNodeClient client;
  // Two answers say that the chain moved, so the read succeeds on the third request. The tail is
  // asked for anew before each request, which gives 3 tail calls.
  client.answerPool({{false, 0, {}, false}, {false, 0, {}, false}, {true, 1, {}, false}});
  EXPECT_TRUE(base->getNodeTransactionPool(0, client, pool));
  EXPECT_EQ(1u, pool.size());
  EXPECT_EQ(3, node->tailCalls);
  EXPECT_EQ(3, client.poolRequestCount());

  FakeNodeClient moving;
  // A single answer repeats, so this chain never settles and only the time bound can end the read.
  moving.answerPool({{false, 0, {}, false}});
  base->poolReadBound = 300ms;
  auto start = Clock::now();
  EXPECT_FALSE(base->getNodeTransactionPool(0, moving, pool));
  EXPECT_LT(Clock::now() - start, 3s);
  // More than one request shows that the read kept trying until the bound and did not give up at
  // the first stale answer.
  EXPECT_GT(moving.poolRequestCount(), 1);
}

TEST_F(PoolChecks, failedPoolReadsGiveFalse) {
  {
    SCOPED_TRACE("the request fails");
    FakeNodeClient client;
    // The reply also carries a current chain and one transaction, so the error alone has to make
    // the read fail.
    client.answerPool({{true, 1, std::make_error_code(std::errc::connection_refused), false}});
    EXPECT_FALSE(base->getNodeTransactionPool(0, client, pool));
    EXPECT_FALSE(base->waitForPoolSize(0, client, 0, pool));
    // One request from the direct read and one from the wait for the pool size.
    EXPECT_EQ(2, client.poolRequestCount()) << "a failed read ends the wait at once";
    EXPECT_EQ(0, client.observerCount());
  }
  {
    SCOPED_TRACE("no tail block id; no such node");
    FakeNodeClient client;
    // Without a tail block there is nothing to send as the known block, so the client must not be
    // asked. Index 5 lies past the only slot.
    node->tailResult = false;
    EXPECT_FALSE(base->getNodeTransactionPool(0, client, pool));
    EXPECT_FALSE(base->getNodeTransactionPool(5, client, pool));
    EXPECT_EQ(0, client.poolRequestCount());
    // The node is shared by the blocks of this check; the next one needs a tail again to get as
    // far as its request.
    node->tailResult = true;
  }
  {
    SCOPED_TRACE("no answer in time; it comes after the wait gave up");
    FakeNodeClient client;
    // The client holds this reply until its destructor, so the read has to end by its own 200 ms
    // bound.
    client.answerPool({{true, 3, {}, true}});
    base->poolAnswerBound = 200ms;
    auto start = Clock::now();
    EXPECT_FALSE(base->getNodeTransactionPool(0, client, pool));
    EXPECT_LT(Clock::now() - start, 3s);
  }  // the held answer is delivered here, into memory the request still owns
  // Gives the dispatcher a turn after the late answer, so that anything it left queued runs within
  // this check.
  dispatcher.yield();
}

TEST_F(PoolChecks, aPeerCountAlreadyReachedOrReportedLaterEndsTheWait) {
  FakeNodeClient client;
  auto start = Clock::now();
  // A count of 0 is met from the start, so the wait must return without any announcement.
  EXPECT_TRUE(base->waitForPeerCount(client, 0));
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(0, client.observerCount());

  // The first announcement falls short of 2 and must not end the wait; the second, 200 ms later,
  // does.
  client.announcePeerCount(1, 100ms);
  client.announcePeerCount(2, 300ms);
  start = Clock::now();
  EXPECT_TRUE(base->waitForPeerCount(client, 2));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(2u, client.getPeerCount());
  EXPECT_EQ(0, client.observerCount());
}

}  // namespace
