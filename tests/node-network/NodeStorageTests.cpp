// The node program and its data directory: a disk that fills while mining and while syncing,
// a second node on the same directory, a damaged chain file, a cut index file, and what a
// default start shows.
// Runs inside a private network and mount namespace (tools/netns-run.sh): the full disk is a
// small tmpfs mounted there, or a file size limit where no tmpfs can be mounted.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>

#include "node-network/CommandOutput.h"
#include "node-network/DaemonProcess.h"
#include "node-network/ScratchFolderTest.h"
#include "rpc/RawSocket.h"

using namespace NodeNetworkTests;
using namespace std::chrono_literals;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The first number after `prefix` in `text`; -1 when absent.
long long numberAfter(const std::string& text, const std::string& prefix) {
  size_t at = text.find(prefix);
  if (at == std::string::npos) {
    return -1;
  }
  return std::atoll(text.c_str() + at + prefix.size());
}

// A data directory that can run full: a tmpfs of a given size mounted on it (the namespace's
// own mount), or, where mounting is refused, a file size limit on the node program.
class SmallDisk {
public:
  // QUORVEL_TEST_NO_TMPFS=1 takes the stand-in even where a tmpfs could be mounted.
  SmallDisk(const std::string& dir, size_t bytes) : dir(dir) {
    const char* noTmpfs = std::getenv("QUORVEL_TEST_NO_TMPFS");
    errno = EPERM;
    mounted = (noTmpfs == nullptr || std::string(noTmpfs) != "1") &&
              ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                      ("size=" + std::to_string(bytes) + ",mode=755").c_str()) == 0;
    if (!mounted) {
      std::printf("no tmpfs (%s): a file size limit of %zu bytes stands in for the full disk\n",
                  std::strerror(errno), bytes);
      limit = bytes;
    }
  }
  ~SmallDisk() {
    if (mounted) {
      ::umount2(dir.c_str(), MNT_DETACH);
    }
  }
  // The node program's file size limit (0 on a tmpfs).
  rlim_t fileSizeLimit() const { return limit; }
  // Space comes back.
  void grow() {
    if (mounted) {
      ASSERT_EQ(0, ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, "size=64m"))
          << std::strerror(errno);
    }
    limit = 0;
  }
  // The error text a full disk gives.
  std::string errorText() const { return mounted ? std::strerror(ENOSPC) : std::strerror(EFBIG); }

private:
  std::string dir;
  bool mounted = false;
  rlim_t limit = 0;
};

class NodeStorageTest : public ScratchFolderTest {
protected:
  NodeStorageTest() : ScratchFolderTest("quorvel-storage-net") {}

  // daemon.conf with the log outside the data directory (a full data disk must not take the
  // log with it), its output in `<name>.out` beside it.
  void configure(DaemonProcess& node, const std::string& name, uint16_t p2pPort, std::vector<uint16_t> exclusive,
                 const std::string& configFile = "daemon.conf") {
    std::ofstream conf(node.dataDir + "/" + configFile);
    conf << "rpc-bind-port=" << node.rpcPort << "\np2p-bind-port=" << p2pPort << "\nlog-level=4\nlog-file="
         << root << "/" << name << ".log\nmining-interval-ms=100\n";
    for (uint16_t port : exclusive) {
      conf << "add-exclusive-node=127.0.0.1:" << port << "\n";
    }
    node.configFile = configFile;
    node.outputPath = root + "/" + name + ".out";
  }

  std::string seed(const std::string& dir, int blocks) {
    return runCommand(std::string(QUORVEL_SEED_CHAIN_PATH) + " " + dir + " " + std::to_string(blocks) +
                      " >/dev/null 2>&1; echo $?");
  }

  std::string minerAddress() {
    return runCommand(std::string(QUORVEL_SEED_CHAIN_PATH) + " " + root + "/address --print-address");
  }

  std::string blockId(DaemonProcess& node, uint64_t height) {
    return node.rpc("getblockheaderbyheight", "{\"height\":" + std::to_string(height) + "}")("result")(
                   "block_header")("hash")
        .getString();
  }

};

// What every full-disk run must show in the node's output: an ERROR line naming the chain
// file and the error, the stop with the stored block count, and no abort, no peer blamed.
long long checkFullDiskOutput(const std::string& out, const std::string& error) {
  std::regex errorLine("[^\n]*ERROR[^\n]*\n");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), errorLine); it != std::sregex_iterator(); ++it) {
    std::printf("node: %s", it->str().c_str());
  }
  EXPECT_TRUE(std::regex_search(out, std::regex("ERROR .*Storage failed: write of .* to \\S*testnet_blocks?"
                                                "(index(es)?)?\\.dat at offset [0-9]+ failed: " +
                                                error)))
      << out;
  EXPECT_FALSE(contains(out, "terminate")) << out;
  EXPECT_FALSE(contains(out, "broke the protocol")) << out;
  EXPECT_FALSE(contains(out, "banned")) << out;
  long long stored = numberAfter(out, "the chain stays as stored, ");
  EXPECT_GT(stored, 0) << out;
  EXPECT_EQ(stored, numberAfter(out, "; it stays at ")) << out;
  return stored;
}

TEST_F(NodeStorageTest, aDiskFillingWhileMiningStopsTheNodeCleanlyAndTheChainReloads) {
  std::string dir = makeDir("node");
  SmallDisk disk(dir, 96 * 1024);
  ASSERT_EQ("0", seed(dir, 20));
  DaemonProcess node(dir, 9300, 9100, {});
  configure(node, "node", 9100, {});
  node.fileSizeLimit = disk.fileSizeLimit();
  node.start();
  ASSERT_TRUE(waitFor([&] { return node.height() == 20; }, 20s)) << readFile(node.outputPath);
  ASSERT_EQ("OK", node.post("/start_mining", "{\"miner_address\":\"" + minerAddress() + "\",\"threads_count\":2}")(
                          "status")
                      .getString());
  // ~50 blocks fill the disk; the node stops by itself, with status 1.
  EXPECT_EQ(1, node.waitExit(90s)) << readFile(node.outputPath);
  const std::string out = readFile(node.outputPath);
  const long long stored = checkFullDiskOutput(out, disk.errorText());
  EXPECT_GT(stored, 20);

  // Space comes back: the stored chain loads whole, and grows again.
  disk.grow();
  node.fileSizeLimit = 0;
  node.outputPath = root + "/node-again.out";
  node.start();
  ASSERT_TRUE(waitFor([&] { return node.height() != 0; }, 20s)) << readFile(node.outputPath);
  EXPECT_EQ(static_cast<uint64_t>(stored), node.height());
  EXPECT_FALSE(contains(readFile(node.outputPath), "Cut")) << readFile(node.outputPath);
  node.post("/start_mining", "{\"miner_address\":\"" + minerAddress() + "\",\"threads_count\":1}");
  EXPECT_TRUE(waitFor([&] { return node.height() >= static_cast<uint64_t>(stored) + 2; }, 20s));
  node.kill(SIGTERM);
  EXPECT_EQ(0, node.waitExit(10s));
}

TEST_F(NodeStorageTest, aDiskFillingWhileSyncingBlamesNoPeerAndTheChainMatchesAfterARestart) {
  std::string dirA = makeDir("nodeA");
  ASSERT_EQ("0", seed(dirA, 300));
  DaemonProcess a(dirA, 9310, 9110, {});
  configure(a, "nodeA", 9110, {});
  a.start();
  ASSERT_TRUE(waitFor([&] { return a.height() == 300; }, 20s)) << readFile(a.outputPath);

  std::string dirB = makeDir("nodeB");
  SmallDisk disk(dirB, 64 * 1024);
  DaemonProcess b(dirB, 9311, 9111, {});
  configure(b, "nodeB", 9111, {9110});
  b.fileSizeLimit = disk.fileSizeLimit();
  b.start();
  EXPECT_EQ(1, b.waitExit(60s)) << readFile(b.outputPath);
  const std::string out = readFile(b.outputPath);
  const long long stored = checkFullDiskOutput(out, disk.errorText());
  ASSERT_GT(stored, 1);
  ASSERT_LT(stored, 300);
  EXPECT_FALSE(contains(readFile(root + "/nodeB.log"), "broke the protocol"));
  EXPECT_FALSE(contains(readFile(root + "/nodeA.log"), "banned"));
  EXPECT_EQ(300u, a.height()) << "the honest peer stopped serving";

  // Space comes back: B loads exactly what it stored, the blocks A served, then catches up
  // with A (which it never banned), reporting its progress.
  disk.grow();
  b.fileSizeLimit = 0;
  b.outputPath = root + "/nodeB-again.out";
  b.start();
  ASSERT_TRUE(waitFor([&] { return b.height() != 0 && b.tip() == a.tip(); }, 30s)) << readFile(b.outputPath);
  const std::string again = readFile(b.outputPath);
  EXPECT_EQ(stored, numberAfter(again, "started: data directory " + dirB + ", height ")) << again;
  EXPECT_FALSE(contains(again, "Cut")) << again;
  EXPECT_TRUE(contains(again, "INFO    [sync] Synchronizing: ")) << again;
  for (uint64_t h : {uint64_t{1}, static_cast<uint64_t>(stored) / 2, static_cast<uint64_t>(stored) - 1}) {
    EXPECT_EQ(blockId(a, h), blockId(b, h)) << "height " << h;
  }
  for (DaemonProcess* node : {&a, &b}) {
    node->kill(SIGTERM);
    EXPECT_EQ(0, node->waitExit(10s)) << node->dataDir;
  }
}

TEST_F(NodeStorageTest, aSecondNodeOnTheSameDataDirectoryIsRefused) {
  std::string dir = makeDir("node");
  ASSERT_EQ("0", seed(dir, 20));
  DaemonProcess first(dir, 9320, 9120, {});
  configure(first, "first", 9120, {});
  first.start();
  ASSERT_TRUE(waitFor([&] { return first.height() == 20; }, 20s)) << readFile(first.outputPath);
  const std::string chainBefore = readFile(dir + "/testnet_blocks.dat");

  // Other ports, so only the directory is shared.
  DaemonProcess second(dir, 9321, 9121, {});
  configure(second, "second", 9121, {}, "second.conf");
  second.start();
  EXPECT_EQ(1, second.waitExit(20s));
  const std::string out = readFile(second.outputPath);
  EXPECT_TRUE(contains(out, "the data directory " + dir + " is in use by another node (process " +
                                std::to_string(first.pid) + "); lock file " + dir + "/Vokrad.lock"))
      << out;
  EXPECT_FALSE(contains(out, "started")) << out;
  EXPECT_EQ(20u, first.height()) << "the first node stopped serving";
  EXPECT_EQ(chainBefore, readFile(dir + "/testnet_blocks.dat"));

  // Once the first is gone, the directory is free.
  first.kill(SIGTERM);
  ASSERT_EQ(0, first.waitExit(10s));
  second.start();
  EXPECT_TRUE(waitFor([&] { return second.height() == 20; }, 20s)) << readFile(second.outputPath);
  second.kill(SIGTERM);
  EXPECT_EQ(0, second.waitExit(10s));
}

TEST_F(NodeStorageTest, aDamagedChainFileIsCutWithItsPlaceNamedAndTheCutBytesKept) {
  std::string dir = makeDir("node");
  ASSERT_EQ("0", seed(dir, 30));
  const std::string blocksPath = dir + "/testnet_blocks.dat";
  const std::string original = readFile(blocksPath);
  // Block 12's record starts at the offset its index entry names; flip one bit inside it.
  const std::string index = readFile(dir + "/testnet_blockindexes.dat");
  ASSERT_EQ(8u + 30 * 8, index.size());
  uint64_t offset = 0;
  std::memcpy(&offset, index.data() + 8 + 12 * 8, 8);
  {
    std::fstream f(blocksPath, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset + 40));
    f.put(static_cast<char>(original[offset + 40] ^ 0x10));
  }
  const std::string damaged = readFile(blocksPath);

  DaemonProcess node(dir, 9330, 9130, {});
  configure(node, "node", 9130, {});
  node.start();
  ASSERT_TRUE(waitFor([&] { return node.height() != 0; }, 20s)) << readFile(node.outputPath);
  EXPECT_EQ(12u, node.height());
  const std::string out = readFile(node.outputPath);
  const std::string kept = blocksPath + ".cut-12";
  EXPECT_TRUE(contains(out, "WARNING [daemon] Cut 18 block(s) from height 12 on: " + blocksPath + " at offset " +
                                std::to_string(offset) + ": checksum mismatch; the cut bytes are kept in " + kept +
                                " and " + dir + "/testnet_blockindexes.dat.cut-12"))
      << out;
  EXPECT_EQ(damaged, readFile(blocksPath) + readFile(kept)) << "cut bytes lost";
  EXPECT_TRUE(contains(out, "INFO    [daemon] Loaded 12 block(s) from " + blocksPath + "\n")) << out;
  node.kill(SIGTERM);
  EXPECT_EQ(0, node.waitExit(10s));
}

// 800 bytes cut off the index of a 300-block chain: the node rebuilds the 100 entries from the
// checksummed records and loads every block, saying so at INFO. With a damaged record past the
// cut index as well, that record and the ones after it go to a side file, with a WARNING.
TEST_F(NodeStorageTest, aCutIndexFileLosesNoValidBlock) {
  struct Case {
    const char* name;
    int damagedBlock;  // -1: none
    uint64_t height;
  };
  const Case cases[] = {{"index cut", -1, 300}, {"index cut and block 250 damaged", 250, 250}};
  uint16_t port = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = makeDir(std::string("node") + std::to_string(port));
    ASSERT_EQ("0", seed(dir, 300));
    const std::string blocksPath = dir + "/testnet_blocks.dat";
    const std::string indexPath = dir + "/testnet_blockindexes.dat";
    const std::string index = readFile(indexPath);
    ASSERT_EQ(8u + 300 * 8, index.size());
    ASSERT_EQ(0, ::truncate(indexPath.c_str(), static_cast<off_t>(index.size() - 800)));
    uint64_t offset = 0;
    if (c.damagedBlock >= 0) {
      std::memcpy(&offset, index.data() + 8 + c.damagedBlock * 8, 8);
      std::fstream f(blocksPath, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(offset + 40));
      const char byte = readFile(blocksPath)[offset + 40];
      f.put(static_cast<char>(byte ^ 0x10));
    }
    const std::string blocksBefore = readFile(blocksPath);

    DaemonProcess node(dir, static_cast<uint16_t>(9340 + port), static_cast<uint16_t>(9140 + port), {});
    configure(node, std::string("node") + std::to_string(port), static_cast<uint16_t>(9140 + port), {});
    ++port;
    node.start();
    ASSERT_TRUE(waitFor([&] { return node.height() != 0; }, 20s)) << readFile(node.outputPath);
    EXPECT_EQ(c.height, node.height());
    const std::string out = readFile(node.outputPath);
    EXPECT_TRUE(contains(out, "INFO    [daemon] Loaded " + std::to_string(c.height) + " block(s) from " + blocksPath +
                                  "; " + std::to_string(c.height - 200) + " missing or wrong entries of " +
                                  indexPath + " were rebuilt from the block records\n"))
        << out;
    EXPECT_TRUE(index.substr(0, 8 + c.height * 8) == readFile(indexPath)) << "the index was not rebuilt as it was";
    if (c.damagedBlock < 0) {
      EXPECT_FALSE(contains(out, "WARNING")) << out;
      EXPECT_TRUE(blocksBefore == readFile(blocksPath)) << "the block file changed";
      EXPECT_NE(0, ::access((blocksPath + ".cut-300").c_str(), F_OK));
    } else {
      const std::string kept = blocksPath + ".cut-" + std::to_string(c.height);
      EXPECT_TRUE(contains(out, "WARNING [daemon] Cut 50 block(s) from height 250 on: " + blocksPath + " at offset " +
                                    std::to_string(offset) + ": checksum mismatch; the cut bytes are kept in " +
                                    kept + "\n"))
          << out;
      EXPECT_TRUE(blocksBefore == readFile(blocksPath) + readFile(kept)) << "cut bytes lost";
    }
    node.kill(SIGTERM);
    EXPECT_EQ(0, node.waitExit(10s));
  }
}

TEST_F(NodeStorageTest, aDefaultStartListensOnTheFixedPortsAndSaysSoInOneLine) {
  std::string dir = makeDir("node");
  DaemonProcess node(dir, 18081, 18080, {});
  node.configFile.clear();
  node.outputPath = root + "/node.out";
  node.start();
  ASSERT_TRUE(waitFor([&] { return node.height() != 0; }, 20s)) << readFile(node.outputPath);
  TestSupport::RawSocket peerPort(18080);  // throws when nothing listens
  std::this_thread::sleep_for(200ms);
  const std::string out = readFile(node.outputPath);
  EXPECT_TRUE(std::regex_match(out, std::regex("[0-9-]+ [0-9:.]+ INFO    \\[daemon\\] Vokrad started: data directory " +
                                               dir + ", height 1, RPC on 127\\.0\\.0\\.1:18081, peers on "
                                                     "127\\.0\\.0\\.1:18080\n")))
      << out;
  node.kill(SIGTERM);
  EXPECT_EQ(0, node.waitExit(10s));

  const std::string help = runCommand(std::string(QUORVEL_DAEMON_PATH) + " --help");
  for (const char* part : {"--rpc-bind-port arg", "(default 18081)", "(default 18080)", "(default 127.0.0.1)",
                           "(default 1500)", "(default 3)", "Log levels: 0 fatal, 1 error, 2 warning, 3 info"}) {
    EXPECT_TRUE(contains(help, part)) << part << "\n" << help;
  }
}

}  // namespace
