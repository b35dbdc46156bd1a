// Fuzz target: the node's files. The first byte picks what the rest is:
//   0 the block file and the index file as they are on disk (u16 length of the block file,
//     its bytes, then the index file), loaded by the file storage into a core;
//   1 records {tag, length, payload} written well framed (sizes, checksums and offsets
//     right), so the entry reader behind the checksums is what meets the payloads;
//   2 a saved blob list (the pool file), loaded and, when it loads, saved and loaded again.
// A chain that loads is a prefix of what was written; the core on it takes its own block
// template, and the files then reopen with that block on top.
#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "FuzzSupport.h"
#include "core-storage/BlockFileStore.h"
#include "core-storage/FileBlockchainStorage.h"

using namespace Quorvel;
using FuzzSupport::fail;

namespace {

FuzzSupport::NullLogger logger;
std::string directory;

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    fail("cannot write " + path);
  }
}

// Empties the scratch directory, the side files of the last input's cuts included: kept, they
// would use up the names of a height within minutes, and every later cut there would be refused.
void clear() {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    fail("cannot list " + directory);
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    if (::unlink((directory + "/" + name).c_str()) != 0) {
      fail("cannot remove " + directory + "/" + name);
    }
  }
}

// Removes the scratch directory with all in it, as far as it can: it runs while the process
// exits, when failing would only hide the run's own verdict.
void removeScratch() {
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// `written`: how many records the files hold at most (SIZE_MAX: unknown).
void loadChain(size_t written) {
  const std::vector<uint8_t> blocksBefore = readFile(directory + "/blocks.dat");
  const std::vector<uint8_t> indexBefore = readFile(directory + "/blockindexes.dat");
  const FuzzSupport::Chain& chain = FuzzSupport::Chain::get();
  auto storage = std::make_unique<FileBlockchainStorage>();
  size_t loaded = 0;
  try {
    loaded = storage->open(directory, "");
  } catch (const StorageError& e) {
    // The scratch directory is on a working medium: a store that cannot open there is a fault.
    fail(std::string("the store failed on a working medium: ") + e.what());
  } catch (const std::runtime_error&) {
    // Not block files: refused whole, and never cut (they may be someone else's).
    if (readFile(directory + "/blocks.dat") != blocksBefore ||
        readFile(directory + "/blockindexes.dat") != indexBefore) {
      fail("files refused as foreign were changed");
    }
    return;
  }
  if (loaded > written) {
    fail("the storage loaded more blocks than were written");
  }
  uint32_t height = 0;
  {
    core c(chain.currency, logger, std::move(storage), CoreSettings());
    if (!c.init()) {
      return;  // a stored chain may contradict the upgrade rule; the core then refuses it
    }
    if (loaded != 0 && c.get_current_blockchain_height() != loaded) {
      fail("the core does not hold the chain the storage loaded");
    }
    FuzzSupport::acceptsOwnTemplate(c, chain.miner.getAccountKeys().address, false);
    height = c.get_current_blockchain_height();
  }
  FileBlockchainStorage again;
  if (again.open(directory, "") != height || again.droppedAtOpen() != 0) {
    fail("the files did not reopen with the block added on the loaded chain");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSupport::Chain::get();
  char pattern[] = "/tmp/blockfile-fuzz.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    fail("no scratch directory");
  }
  directory = pattern;
  // libFuzzer ends the process by calling exit() from its own loop, so the directory goes in an
  // exit handler. (A crash ends the process without exit handlers and keeps the files it failed on.)
  if (std::atexit(removeScratch) != 0) {
    removeScratch();
    fail("cannot remove the scratch directory at exit");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::resetRandom(2);
  FuzzSupport::Reader in(data, size);
  clear();
  switch (in.byte() % 3) {
    case 0: {
      size_t split = in.byte();
      split |= size_t(in.byte()) << 8;
      writeFile(directory + "/blocks.dat", in.bytes(split));
      writeFile(directory + "/blockindexes.dat", in.rest());
      loadChain(SIZE_MAX);
      break;
    }
    case 1: {
      size_t written = 0;
      {
        BlockFileStore store;
        store.open(directory, "");
        uint8_t tag;
        std::vector<uint8_t> payload;
        while (in.record(tag, payload)) {
          store.pushBack(payload);
          ++written;
        }
      }
      loadChain(written);
      break;
    }
    default: {
      const std::string path = directory + "/pool.bin";
      writeFile(path, in.rest());
      std::vector<std::vector<uint8_t>> blobs;
      if (!loadBlobList(path, blobs)) {
        if (!blobs.empty()) {
          fail("a refused blob list left blobs behind");
        }
        break;
      }
      if (!saveBlobList(path, blobs)) {
        fail("a loaded blob list cannot be saved again");
      }
      std::vector<std::vector<uint8_t>> again;
      if (!loadBlobList(path, again) || again != blobs) {
        fail("a blob list did not load back as it was saved");
      }
      break;
    }
  }
  return 0;
}
