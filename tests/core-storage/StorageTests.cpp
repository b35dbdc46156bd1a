#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core-storage/BlockFileStore.h"
#include "core-storage/DataDirectoryLock.h"
#include "core-storage/FileBlockchainStorage.h"
#include "core/Core.h"
#include "core/CoreTestChain.h"

using namespace Quorvel;

namespace {

class StorageTest : public testing::Test {
protected:
  StorageTest() : currency(CurrencyBuilder(logger).currency()), chain(currency) {
    char pattern[] = "/tmp/quorvel-storage-XXXXXX";
    directory = mkdtemp(pattern);
  }
  ~StorageTest() override { std::system(("rm -rf " + directory).c_str()); }

  std::unique_ptr<core> openCore(size_t* dropped = nullptr) {
    auto storage = std::make_unique<FileBlockchainStorage>();
    storage->open(directory, "testnet_");
    if (dropped != nullptr) {
      *dropped = storage->droppedAtOpen();
    }
    auto c = std::make_unique<core>(currency, logger, std::move(storage), CoreSettings());
    return c;
  }

  // A core on disk holding the first block and `count` more.
  std::vector<Block> writeChain(size_t count) {
    std::vector<Block> blocks{chain.first()};
    auto c = openCore();
    EXPECT_TRUE(c->initWithFirstBlock(blocks[0]));
    for (size_t i = 0; i < count; ++i) {
      blocks.push_back(chain.next(blocks.back()));
      block_verification_context bvc{};
      c->handle_incoming_block(blocks.back(), bvc, false, false);
      EXPECT_TRUE(bvc.addedToMainChain);
    }
    return blocks;
  }

  std::string path(const char* name) const { return directory + "/testnet_" + name; }

  off_t fileSize(const char* name) const {
    struct stat st {};
    ::stat(path(name).c_str(), &st);
    return st.st_size;
  }

  CoreTests::NullLogger logger;
  Currency currency;
  CoreTests::TestChain chain;
  std::string directory;
};

TEST_F(StorageTest, restartResumesTheStoredChain) {
  std::vector<Block> blocks = writeChain(20);
  auto c = openCore();
  ASSERT_TRUE(c->init());
  EXPECT_EQ(21u, c->get_current_blockchain_height());
  EXPECT_EQ(get_block_hash(blocks.back()), c->get_tail_id());
  // Its outputs stand in rings again (their keys were prepared anew at load).
  chain.setChain(blocks);
  AccountBase to;
  to.generate();
  tx_verification_context tvc{};
  c->handle_incoming_tx(toBinaryArray(chain.spend({blocks[2]}, blocks, 5, currency.minimumFee(), to)), tvc, false);
  EXPECT_TRUE(tvc.addedToPool);
  EXPECT_FALSE(tvc.verificationFailed);
  // The reloaded chain keeps growing and is stored again.
  blocks.push_back(chain.next(blocks.back()));
  block_verification_context bvc{};
  c->handle_incoming_block(blocks.back(), bvc, false, false);
  EXPECT_TRUE(bvc.addedToMainChain);
  c.reset();
  c = openCore();
  ASSERT_TRUE(c->init());
  EXPECT_EQ(22u, c->get_current_blockchain_height());
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Damages the byte at `at`: it is turned into another value, whatever value it held.
void flipByte(const std::string& file, off_t at) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(at);
  const char before = static_cast<char>(f.get());
  f.seekp(at);
  f.put(static_cast<char>(before ^ 0x5a));
}

TEST_F(StorageTest, tornOrDamagedTailIsCutAtLoad) {
  std::vector<Block> blocks = writeChain(20);
  struct Case {
    const char* name;
    std::function<void()> damage;
    size_t expectedBlocks;
  };
  const off_t fullBlocks = fileSize("blocks.dat");
  const std::vector<Case> cases = {
      {"half-written last record",
       [&] { ASSERT_EQ(0, ::truncate(path("blocks.dat").c_str(), fullBlocks - 5)); }, 20},
      {"record appended without its index entry",
       [&] { std::ofstream(path("blocks.dat"), std::ios::app) << std::string(40, 'x'); }, 21},
      {"index entry without its record",
       [&] { std::ofstream(path("blockindexes.dat"), std::ios::app) << std::string(8, '\xff'); }, 21},
      {"half an index entry", [&] { std::ofstream(path("blockindexes.dat"), std::ios::app) << "abc"; }, 21},
      {"flipped byte in block 10",
       [&] {
         // Empty blocks of one miner have records of equal size.
         off_t recordSize = (fileSize("blocks.dat") - 8) / 21;
         flipByte(path("blocks.dat"), 8 + 10 * recordSize + 30);
       },
       10},
  };
  for (const auto& c : cases) {
    std::system(("rm -f " + path("blocks.dat") + " " + path("blockindexes.dat")).c_str());
    blocks = writeChain(20);
    c.damage();
    size_t dropped = 0;
    auto reopened = openCore(&dropped);
    ASSERT_TRUE(reopened->init()) << c.name;
    EXPECT_EQ(c.expectedBlocks, reopened->get_current_blockchain_height()) << c.name;
    EXPECT_EQ(get_block_hash(blocks[c.expectedBlocks - 1]), reopened->get_tail_id()) << c.name;
    reopened.reset();
    // The cut is written back: a second load finds nothing more to cut.
    auto again = openCore(&dropped);
    EXPECT_EQ(0u, dropped) << c.name;
    EXPECT_EQ(fileSize("blockindexes.dat"), static_cast<off_t>(8 + 8 * c.expectedBlocks)) << c.name;
  }
}

// Damage among indexed blocks: the cut names the first bad block, the file and the byte
// where the damage was found, and every cut byte is kept in side files beside the chain.
TEST_F(StorageTest, damageCutAtLoadIsNamedAndTheCutBytesAreKept) {
  struct Case {
    const char* name;
    std::function<void(off_t recordSize)> damage;
    const char* file;          // where the damage is reported
    std::function<off_t(off_t recordSize)> offset;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"flipped byte in block 10",
       [&](off_t recordSize) {
         flipByte(path("blocks.dat"), 8 + 10 * recordSize + 30);
       },
       "blocks.dat", [](off_t recordSize) { return 8 + 10 * recordSize; }, "checksum mismatch"},
      {"well-formed record that is no block entry, as block 21",
       [&](off_t) {
         BlockFileStore store;
         ASSERT_EQ(21u, store.open(directory, "testnet_"));
         store.pushBack(std::vector<uint8_t>(50, 0xab));
       },
       "blocks.dat", [](off_t recordSize) { return 8 + 21 * recordSize; }, "not a well-formed block entry"},
  };
  for (const auto& c : cases) {
    std::system(("rm -f " + directory + "/testnet_*").c_str());
    writeChain(20);
    const off_t recordSize = (fileSize("blocks.dat") - 8) / 21;  // empty blocks of one miner
    c.damage(recordSize);
    const std::string blocksBefore = readFile(path("blocks.dat"));
    const std::string indexBefore = readFile(path("blockindexes.dat"));
    const off_t cutOffset = c.offset(recordSize);
    const size_t firstCut = static_cast<size_t>((cutOffset - 8) / recordSize);

    FileBlockchainStorage storage;
    const size_t kept = storage.open(directory, "testnet_");
    const size_t expectedKept = std::string(c.file) == "blocks.dat" ? firstCut : 10;
    EXPECT_EQ(expectedKept, kept) << c.name;
    const BlockFileStore::Cut& cut = storage.cutAtOpen();
    EXPECT_EQ(expectedKept, cut.height) << c.name;
    EXPECT_EQ(blocksBefore.size() > 8 + 21 * static_cast<size_t>(recordSize) ? 22 - kept : 21 - kept, cut.blocks)
        << c.name;
    EXPECT_EQ(path(c.file), cut.file) << c.name;
    EXPECT_EQ(static_cast<uint64_t>(cutOffset), cut.offset) << c.name;
    EXPECT_NE(std::string::npos, cut.reason.find(c.reason)) << c.name << ": " << cut.reason;
    const std::string text = storage.describeCut();
    for (const std::string& part : {"from height " + std::to_string(kept), path(c.file),
                                    "offset " + std::to_string(cutOffset)}) {
      EXPECT_NE(std::string::npos, text.find(part)) << c.name << ": " << text;
    }
    // The side files hold exactly what left the two files, and the message names them.
    const std::string keptBlocks = path("blocks.dat") + ".cut-" + std::to_string(kept);
    const std::string keptIndex = path("blockindexes.dat") + ".cut-" + std::to_string(kept);
    ASSERT_EQ((std::vector<std::string>{keptBlocks, keptIndex}), cut.keptFiles) << c.name;
    EXPECT_NE(std::string::npos, text.find(keptBlocks)) << c.name;
    EXPECT_EQ(blocksBefore, readFile(path("blocks.dat")) + readFile(keptBlocks)) << c.name;
    EXPECT_EQ(indexBefore, readFile(path("blockindexes.dat")) + readFile(keptIndex)) << c.name;
  }
}

// The files of the scratch directory whose names hold ".cut-": side files.
std::vector<std::string> sideFiles(const std::string& directory) {
  std::vector<std::string> found;
  DIR* dir = ::opendir(directory.c_str());
  while (const dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr) {
    if (std::strstr(entry->d_name, ".cut-") != nullptr) {
      found.push_back(directory + "/" + entry->d_name);
    }
  }
  if (dir != nullptr) {
    ::closedir(dir);
  }
  std::sort(found.begin(), found.end());
  return found;
}

void overwrite(const std::string& file, off_t at, const std::string& bytes) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(at);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The index only locates the self-delimiting, checksummed records: whatever happened to it,
// every block loads, the index is written again as it was, and nothing is cut.
TEST_F(StorageTest, aDamagedIndexLosesNoBlockAndIsRebuiltFromTheRecords) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    size_t rebuilt;
  };
  const std::string index = path("blockindexes.dat");
  const off_t fullIndex = 8 + 21 * 8;
  const std::vector<Case> cases = {
      {"index cut by 10 entries", [&] { ASSERT_EQ(0, ::truncate(index.c_str(), fullIndex - 80)); }, 10},
      {"index cut inside an entry", [&] { ASSERT_EQ(0, ::truncate(index.c_str(), fullIndex - 83)); }, 11},
      {"index holding its magic only", [&] { ASSERT_EQ(0, ::truncate(index.c_str(), 8)); }, 21},
      {"index file removed", [&] { ASSERT_EQ(0, ::unlink(index.c_str())); }, 21},
      {"index entry of block 10 changed", [&] { flipByte(index, 8 + 10 * 8); }, 1},
      {"index entries zeroed from block 5 on", [&] { overwrite(index, 8 + 5 * 8, std::string(16 * 8, '\0')); },
       16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::system(("rm -f " + directory + "/testnet_*").c_str());
    std::vector<Block> blocks = writeChain(20);
    const std::string blocksBefore = readFile(path("blocks.dat"));
    const std::string indexBefore = readFile(index);
    c.damage();

    FileBlockchainStorage storage;
    ASSERT_EQ(21u, storage.open(directory, "testnet_"));
    EXPECT_EQ(get_block_hash(blocks[20]), storage.at(20).id);
    EXPECT_EQ(0u, storage.droppedAtOpen()) << storage.describeCut();
    EXPECT_EQ(c.rebuilt, storage.rebuiltAtOpen());
    EXPECT_EQ("Loaded 21 block(s) from " + path("blocks.dat") + "; " + std::to_string(c.rebuilt) +
                  " missing or wrong entries of " + index + " were rebuilt from the block records",
              storage.describeLoad());
    EXPECT_TRUE(blocksBefore == readFile(path("blocks.dat"))) << "the block file changed";
    EXPECT_TRUE(indexBefore == readFile(index)) << "the index was not rebuilt as it was";
    EXPECT_TRUE(sideFiles(directory).empty());
    // Written back: the next open finds nothing to do.
    FileBlockchainStorage again;
    ASSERT_EQ(21u, again.open(directory, "testnet_"));
    EXPECT_EQ(0u, again.rebuiltAtOpen());
    EXPECT_EQ("Loaded 21 block(s) from " + path("blocks.dat"), again.describeLoad());
  }
}

// Past a cut index the records still decide: a damaged one is cut with the records after it
// into a side file, counted whole; only the start of one record at the very end (a write cut
// short) goes without a copy.
TEST_F(StorageTest, pastACutIndexOnlyATornLastRecordIsDroppedWithoutACopy) {
  struct Case {
    const char* name;
    std::function<void(off_t recordSize)> damage;
    size_t loaded;
    size_t cutBlocks;  // 0: nothing kept aside
  };
  const std::vector<Case> cases = {
      {"block 15 flipped", [&](off_t recordSize) { flipByte(path("blocks.dat"), 8 + 15 * recordSize + 30); },
       15, 6},
      {"last record torn",
       [&](off_t) { ASSERT_EQ(0, ::truncate(path("blocks.dat").c_str(), fileSize("blocks.dat") - 5)); }, 20, 0},
      {"last record's header torn",
       [&](off_t recordSize) {
         ASSERT_EQ(0, ::truncate(path("blocks.dat").c_str(), 8 + 20 * recordSize + 7));
       },
       20, 0},
      {"bytes that are no record appended",
       [&](off_t) { std::ofstream(path("blocks.dat"), std::ios::app) << std::string(40, 'x'); }, 21, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::system(("rm -f " + directory + "/testnet_*").c_str());
    writeChain(20);
    const off_t recordSize = (fileSize("blocks.dat") - 8) / 21;  // empty blocks of one miner
    ASSERT_EQ(0, ::truncate(path("blockindexes.dat").c_str(), 8 + 11 * 8));
    c.damage(recordSize);
    const std::string blocksBefore = readFile(path("blocks.dat"));

    FileBlockchainStorage storage;
    ASSERT_EQ(c.loaded, storage.open(directory, "testnet_"));
    EXPECT_EQ(c.loaded - 11, storage.rebuiltAtOpen());
    EXPECT_EQ(static_cast<off_t>(8 + 8 * c.loaded), fileSize("blockindexes.dat"));
    const BlockFileStore::Cut& cut = storage.cutAtOpen();
    EXPECT_EQ(c.cutBlocks, cut.blocks) << storage.describeCut();
    if (c.cutBlocks == 0) {
      EXPECT_TRUE(sideFiles(directory).empty());
      EXPECT_EQ(8 + static_cast<off_t>(c.loaded) * recordSize, fileSize("blocks.dat"));
      continue;
    }
    const std::string kept = path("blocks.dat") + ".cut-" + std::to_string(c.loaded);
    EXPECT_EQ(std::vector<std::string>{kept}, cut.keptFiles);
    EXPECT_EQ(std::vector<std::string>{kept}, sideFiles(directory));
    EXPECT_TRUE(blocksBefore == readFile(path("blocks.dat")) + readFile(kept)) << "cut bytes lost";
    EXPECT_EQ(c.loaded, cut.height);
    EXPECT_EQ(path("blocks.dat"), cut.file);
    EXPECT_EQ(static_cast<uint64_t>(8 + c.loaded * recordSize), cut.offset);
  }
}

// Every side file name of a height taken by earlier cuts: the refusal names the folder and
// the command that clears the names, and that command lets the next open cut.
TEST_F(StorageTest, sideFileNamesUsedUpAreNamedWithTheCommandThatClearsThem) {
  writeChain(5);
  flipByte(path("blocks.dat"), fileSize("blocks.dat") - 3);  // block 5
  for (int i = 0; i <= 1000; ++i) {
    std::ofstream(path("blocks.dat") + ".cut-5" + (i == 0 ? "" : "." + std::to_string(i)));
  }
  std::ofstream(path("blockindexes.dat") + ".cut-5");
  const std::string blocksBefore = readFile(path("blocks.dat"));
  std::string error;
  try {
    FileBlockchainStorage storage;
    storage.open(directory, "testnet_");
  } catch (const StorageError& e) {
    error = e.what();
  }
  EXPECT_NE(std::string::npos, error.find(" in " + directory + "/ ")) << error;
  EXPECT_NE(std::string::npos, error.find("nothing was cut from " + path("blocks.dat"))) << error;
  EXPECT_TRUE(blocksBefore == readFile(path("blocks.dat"))) << "a refused cut changed the block file";
  const std::string lead = "clear them with: ";
  const size_t from = error.find(lead);
  ASSERT_NE(std::string::npos, from) << error;
  const std::string command = error.substr(from + lead.size(), error.find(';', from) - from - lead.size());
  ASSERT_EQ(0, std::system(command.c_str())) << command;
  EXPECT_TRUE(sideFiles(directory).empty()) << command;

  FileBlockchainStorage storage;
  ASSERT_EQ(5u, storage.open(directory, "testnet_"));
  EXPECT_EQ(path("blocks.dat") + ".cut-5", storage.cutAtOpen().keptFiles.at(0));
}

TEST_F(StorageTest, aSecondCutAtTheSameHeightKeepsTheFirstSideFile) {
  writeChain(5);
  for (int round = 0; round < 2; ++round) {
    if (round == 0) {
      flipByte(path("blocks.dat"), fileSize("blocks.dat") - 3);  // the next round puts back the damaged bytes
    }
    FileBlockchainStorage storage;
    ASSERT_EQ(5u, storage.open(directory, "testnet_"));
    ASSERT_EQ(2u, storage.cutAtOpen().keptFiles.size());
    EXPECT_EQ(path("blocks.dat") + ".cut-5" + (round == 0 ? "" : ".1"), storage.cutAtOpen().keptFiles[0]);
    // Put block 5 back for the next round, from the side file.
    std::ofstream(path("blocks.dat"), std::ios::app | std::ios::binary) << readFile(storage.cutAtOpen().keptFiles[0]);
    std::ofstream(path("blockindexes.dat"), std::ios::app | std::ios::binary)
        << readFile(storage.cutAtOpen().keptFiles[1]);
  }
}

// When the cut bytes cannot be kept (a full disk, here a file size limit), nothing is cut:
// open fails with the reason and the files stay as they were.
TEST_F(StorageTest, aCutWhoseBytesCannotBeKeptIsNotMade) {
  writeChain(20);
  flipByte(path("blocks.dat"), 8 + 100);
  const std::string blocksBefore = readFile(path("blocks.dat"));
  const std::string indexBefore = readFile(path("blockindexes.dat"));

  struct rlimit saved {};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
  auto savedSignal = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  limited.rlim_cur = 64;  // far below the cut tail
  ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &limited));
  std::string error;
  try {
    FileBlockchainStorage storage;
    storage.open(directory, "testnet_");
  } catch (const StorageError& e) {
    error = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, savedSignal);

  EXPECT_NE(std::string::npos, error.find("nothing was cut from " + path("blocks.dat"))) << error;
  EXPECT_NE(std::string::npos, error.find(std::strerror(EFBIG))) << error;
  EXPECT_EQ(blocksBefore, readFile(path("blocks.dat")));
  EXPECT_EQ(indexBefore, readFile(path("blockindexes.dat")));
  EXPECT_NE(0, ::access((path("blocks.dat") + ".cut-0").c_str(), F_OK)) << "a partial side file was left";
}

// A storage that fails (as a full disk would) once a number of further pushes is used up.
class FailingStorage : public IBlockchainStorage {
public:
  size_t size() const override { return inner.size(); }
  const BlockEntry& at(size_t height) const override { return inner.at(height); }
  void push(BlockEntry&& entry) override {
    if (pushesLeft == 0) {
      throw StorageError("write of a block record to test-blocks.dat at offset 1 failed: No space left on device");
    }
    --pushesLeft;
    inner.push(std::move(entry));
  }
  void pop() override { inner.pop(); }
  int pushesLeft = -1;  // negative: never fails

private:
  MemoryBlockchainStorage inner;
};

// A block that cannot be stored leaves the chain exactly as stored, blames nobody (no flag
// of the verdict set), is reported once to the owner, and nothing is taken afterwards.
TEST_F(StorageTest, aStorageFailureKeepsTheChainAsStoredAndBlamesNoPeer) {
  struct Case {
    const char* name;
    int pushesLeftWhenTheLastBlockArrives;
    bool branch;  // the last block makes a heavier branch take over
  };
  const Case cases[] = {
      {"block on the top", 0, false},
      {"second block of a chain switch", 1, true},
      {"first block of a chain switch", 0, true},
  };
  for (const auto& c : cases) {
    auto owned = std::make_unique<FailingStorage>();
    FailingStorage& storage = *owned;
    core node(currency, logger, std::move(owned), CoreSettings());
    std::vector<std::string> reports;
    node.setStorageFailureHandler([&](const std::string& what) { reports.push_back(what); });
    std::vector<Block> blocks{chain.first()};
    ASSERT_TRUE(node.initWithFirstBlock(blocks[0]));
    for (int i = 0; i < 5; ++i) {
      blocks.push_back(chain.next(blocks.back()));
      block_verification_context bvc{};
      node.handle_incoming_block(blocks.back(), bvc, false, false);
      ASSERT_TRUE(bvc.addedToMainChain) << c.name;
    }
    // The last block: on the top, or the one that makes a branch from block 2 heavier.
    std::vector<Block> branch(blocks.begin(), blocks.begin() + 3);
    if (c.branch) {
      for (int i = 0; i < 3; ++i) {
        Block b = chain.next(branch.back());
        b.timestamp += 7;
        chain.record(b, branch.back(), getObjectBinarySize(b.baseTransaction), 0);
        branch.push_back(b);
        block_verification_context bvc{};
        node.handle_incoming_block(b, bvc, false, false);
        ASSERT_FALSE(bvc.addedToMainChain) << c.name;
      }
    }
    Block last = chain.next(c.branch ? branch.back() : blocks.back());
    storage.pushesLeft = c.pushesLeftWhenTheLastBlockArrives;
    block_verification_context bvc{};
    node.handle_incoming_block(last, bvc, false, false);
    EXPECT_FALSE(bvc.addedToMainChain || bvc.verificationFailed || bvc.markedAsOrphaned || bvc.alreadyExists)
        << c.name << ": a block that could not be stored got a verdict";
    ASSERT_EQ(1u, reports.size()) << c.name;
    EXPECT_NE(std::string::npos, reports[0].find("test-blocks.dat")) << c.name;
    EXPECT_TRUE(node.storageFailed()) << c.name;

    // The chain the core serves is the stored one, block for block.
    ASSERT_EQ(storage.size(), node.get_current_blockchain_height()) << c.name;
    for (uint32_t h = 0; h < storage.size(); ++h) {
      EXPECT_EQ(storage.at(h).id, node.getBlockIdByHeight(h)) << c.name << " at height " << h;
      uint32_t found = 0;
      EXPECT_TRUE(node.getBlockHeight(storage.at(h).id, found) && found == h) << c.name << " at height " << h;
    }
    EXPECT_EQ(storage.at(storage.size() - 1).id, node.get_tail_id()) << c.name;
    uint32_t unused = 0;
    if (!c.branch) {
      EXPECT_FALSE(node.getBlockHeight(get_block_hash(last), unused)) << c.name << ": the unstored block is indexed";
    }

    // Nothing more is taken, and no one is blamed for it; the owner heard once.
    storage.pushesLeft = -1;
    block_verification_context later{};
    node.handle_incoming_block(chain.next(last), later, false, false);
    EXPECT_FALSE(later.addedToMainChain || later.verificationFailed || later.markedAsOrphaned) << c.name;
    Block templ;
    uint64_t difficulty = 0;
    uint32_t height = 0;
    EXPECT_FALSE(node.get_block_template(templ, chain.miner().getAccountKeys().address, difficulty, height, {}))
        << c.name;
    EXPECT_EQ(1u, reports.size()) << c.name;
  }
}

// The real files under a file size limit (a stand-in for a full disk): the failed write is
// given back, the message names the file and the error, and the chain reloads as it was.
TEST_F(StorageTest, aFullDiskLeavesTheFilesAsTheyWereAndTheChainReloads) {
  std::vector<Block> blocks = writeChain(5);
  auto c = openCore();
  ASSERT_TRUE(c->init());
  std::vector<std::string> reports;
  c->setStorageFailureHandler([&](const std::string& what) { reports.push_back(what); });
  const off_t blocksSize = fileSize("blocks.dat");
  const off_t indexSize = fileSize("blockindexes.dat");

  struct rlimit saved {};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
  auto savedSignal = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  limited.rlim_cur = static_cast<rlim_t>(blocksSize + 100);  // room for part of one record
  ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &limited));
  blocks.push_back(chain.next(blocks.back()));
  block_verification_context bvc{};
  c->handle_incoming_block(blocks.back(), bvc, false, false);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, savedSignal);

  EXPECT_FALSE(bvc.addedToMainChain || bvc.verificationFailed || bvc.markedAsOrphaned);
  ASSERT_EQ(1u, reports.size());
  EXPECT_NE(std::string::npos, reports[0].find(path("blocks.dat"))) << reports[0];
  EXPECT_NE(std::string::npos, reports[0].find(std::strerror(EFBIG))) << reports[0];
  EXPECT_EQ(blocksSize, fileSize("blocks.dat")) << "the partial record was not given back";
  EXPECT_EQ(indexSize, fileSize("blockindexes.dat"));
  EXPECT_EQ(6u, c->get_current_blockchain_height());
  c.reset();

  size_t dropped = 1;
  c = openCore(&dropped);
  ASSERT_TRUE(c->init());
  EXPECT_EQ(0u, dropped);
  EXPECT_EQ(6u, c->get_current_blockchain_height());
  EXPECT_EQ(get_block_hash(blocks[5]), c->get_tail_id());
  // Space is back: the same block is taken now.
  block_verification_context again{};
  c->handle_incoming_block(blocks.back(), again, false, false);
  EXPECT_TRUE(again.addedToMainChain);
}

TEST_F(StorageTest, aDataDirectoryIsLockedByOneHolderAtATime) {
  DataDirectoryLock first;
  std::string error;
  ASSERT_TRUE(first.acquire(directory, "node.lock", error)) << error;
  DataDirectoryLock second;
  EXPECT_FALSE(second.acquire(directory, "node.lock", error));
  EXPECT_NE(std::string::npos, error.find(directory)) << error;
  EXPECT_NE(std::string::npos, error.find("in use by another node")) << error;
  EXPECT_NE(std::string::npos, error.find("process " + std::to_string(::getpid()))) << error;
  first.release();
  EXPECT_TRUE(second.acquire(directory, "node.lock", error)) << error;
  DataDirectoryLock absent;
  EXPECT_FALSE(absent.acquire(directory + "/no-such-folder", "node.lock", error));
  EXPECT_NE(std::string::npos, error.find("no-such-folder")) << error;
}

TEST_F(StorageTest, chainSwitchIsStored) {
  std::vector<Block> blocks = writeChain(5);
  auto c = openCore();
  ASSERT_TRUE(c->init());
  std::vector<Block> branch(blocks.begin(), blocks.begin() + 3);
  for (int i = 0; i < 5; ++i) {
    Block b = chain.next(branch.back());
    b.timestamp += 7;
    chain.record(b, branch.back(), getObjectBinarySize(b.baseTransaction), 0);
    branch.push_back(b);
    block_verification_context bvc{};
    c->handle_incoming_block(b, bvc, false, false);
  }
  ASSERT_EQ(get_block_hash(branch.back()), c->get_tail_id());
  c.reset();
  c = openCore();
  ASSERT_TRUE(c->init());
  EXPECT_EQ(8u, c->get_current_blockchain_height());
  EXPECT_EQ(get_block_hash(branch.back()), c->get_tail_id());
}

// A pair of files that is not ours is refused without a byte of either changing; a file
// shorter than its magic is new only when it begins the magic (a first write cut short).
TEST_F(StorageTest, foreignFilesAreRefusedUnchanged) {
  struct Case {
    const char* what;
    std::string blocks;  // contents, or "-" for no file
    std::string index;
    bool refused;
  };
  const std::string blocksMagic = "QVBLOCKS";
  const std::string indexMagic = "QVINDEX1";
  const Case cases[] = {
      {"short foreign block file", "abc", indexMagic, true},
      {"empty block file beside a foreign index", "", "not an index", true},
      {"torn block magic beside a short foreign index", "QVB", "xy", true},
      {"foreign block file beside no index", "some other file", "-", true},
      {"torn magics", "QVBLO", "QV", false},
      {"new files", "-", "-", false},
      {"empty files", "", "", false},
  };
  auto read = [](const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return in ? std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) : "-";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(path("blocks.dat").c_str());
    ::unlink(path("blockindexes.dat").c_str());
    for (const auto& file : {std::make_pair(path("blocks.dat"), c.blocks), std::make_pair(path("blockindexes.dat"), c.index)}) {
      if (file.second != "-") {
        std::ofstream(file.first, std::ios::binary) << file.second;
      }
    }
    BlockFileStore store;
    if (c.refused) {
      EXPECT_THROW(store.open(directory, "testnet_"), std::runtime_error);
      EXPECT_EQ(c.blocks == "-" ? "" : c.blocks, read(path("blocks.dat")));
      EXPECT_EQ(c.index == "-" ? "" : c.index, read(path("blockindexes.dat")));
    } else {
      EXPECT_EQ(0u, store.open(directory, "testnet_"));
      EXPECT_EQ(blocksMagic, read(path("blocks.dat")));
      EXPECT_EQ(indexMagic, read(path("blockindexes.dat")));
    }
  }
}

TEST_F(StorageTest, blobListRoundTripsAndRefusesDamage) {
  std::string file = directory + "/pool.dat";
  std::vector<std::vector<uint8_t>> blobs = {{1, 2, 3}, {}, std::vector<uint8_t>(1000, 7)};
  ASSERT_TRUE(saveBlobList(file, blobs));
  std::vector<std::vector<uint8_t>> loaded;
  ASSERT_TRUE(loadBlobList(file, loaded));
  EXPECT_EQ(blobs, loaded);
  ASSERT_EQ(0, ::truncate(file.c_str(), 30));
  loaded.clear();
  EXPECT_FALSE(loadBlobList(file, loaded));
  EXPECT_TRUE(loaded.empty());
  EXPECT_FALSE(loadBlobList(directory + "/absent.dat", loaded));
}

}  // namespace
