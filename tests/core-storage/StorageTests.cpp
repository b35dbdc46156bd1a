#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "core-storage/BlockFileStore.h"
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
         std::fstream f(path("blocks.dat"), std::ios::in | std::ios::out | std::ios::binary);
         // Empty blocks of one miner have records of equal size.
         off_t recordSize = (fileSize("blocks.dat") - 8) / 21;
         f.seekp(8 + 10 * recordSize + 30);
         f.put('\x5a');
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
