/*
 * Searches nonces on several threads and hands solutions to the handler. A worker loops through a
 * pacing wait, a fresh template, nonce batches and delivery. Workers watch `stopping` and
 * `templateVersion` between batches, and share the next allowed start time under paceMutex.
 */
#include "miner/Miner.h"

#include "Hashing/Difficulty.h"
#include "chain-records/ChainRecordHashing.h"

namespace Quorvel {

namespace {
const uint32_t NONCE_BATCH = 1000;
}

miner::miner(IMinerHandler& handler, Logging::ILogger& log) : handler(handler), logger(log, "miner") {}

miner::~miner() {
  stop();
}

bool miner::start(const AccountPublicAddress& adr, size_t threadsCount) {
  std::lock_guard<std::mutex> lock(controlMutex);
  if (mining || threadsCount == 0 || threadsCount > 64) {
    return false;
  }
  address = adr;
  stopping = false;
  mining = true;
  threadCount = threadsCount;
  for (size_t i = 0; i < threadsCount; ++i) {
    threads.emplace_back([this, i] { worker(i); });
  }
  logger(Logging::INFO) << "Mining started with " << threadsCount << " thread(s)";
  return true;
}

bool miner::stop() {
  std::lock_guard<std::mutex> lock(controlMutex);
  if (!mining) {
    return false;
  }
  {
    std::lock_guard<std::mutex> paceLock(paceMutex);
    // Set under paceMutex so that a worker between testing the flag and going to sleep cannot miss
    // the notify.
    stopping = true;
  }
  paceCondition.notify_all();
  for (auto& thread : threads) {
    thread.join();
  }
  threads.clear();
  mining = false;
  logger(Logging::INFO) << "Mining stopped";
  return true;
}

// Leaves `mining` true and takes no controlMutex, so a worker's call cannot deadlock with a stop()
// that is joining it.
void miner::halt() {
  {
    std::lock_guard<std::mutex> paceLock(paceMutex);
    stopping = true;
  }
  paceCondition.notify_all();
}

void miner::worker(size_t index) {
  uint32_t nonce = static_cast<uint32_t>(index);
  while (!stopping) {
    {
      std::unique_lock<std::mutex> lock(paceMutex);
      paceCondition.wait_until(lock, nextBlockAllowed, [this] { return stopping.load(); });
      if (stopping) {
        return;
      }
    }
    Block b;
    uint64_t difficulty = 0;
    uint32_t height = 0;
    // Read before the fetch: a chain change during it makes the versions differ and forces another
    // template.
    uint64_t version = templateVersion;
    if (!handler.get_block_template(b, address, difficulty, height, BinaryArray())) {
      logger(Logging::ERROR) << "No block template; mining pauses for a second";
      std::unique_lock<std::mutex> lock(paceMutex);
      paceCondition.wait_for(lock, std::chrono::seconds(1), [this] { return stopping.load(); });
      continue;
    }
    bool solved = false;
    while (!stopping && version == templateVersion && !solved) {
      for (uint32_t i = 0; i < NONCE_BATCH; ++i) {
        b.nonce = nonce;
        // Stepping by the thread count keeps workers on separate nonces until the counter wraps:
        // with 4 threads, worker 1 tries 1, 5, 9.
        nonce += static_cast<uint32_t>(threadCount);
        if (check_hash(get_block_hash(b), difficulty)) {
          solved = true;
          break;
        }
      }
    }
    if (!solved || stopping) {
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(paceMutex);
      auto now = std::chrono::steady_clock::now();
      if (now < nextBlockAllowed) {
        continue;  // another thread found one meanwhile; its template is stale now
      }
      // Claimed before delivery, so a refused block uses up the interval too.
      nextBlockAllowed = now + blockInterval;
    }
    if (handler.handle_block_found(b)) {
      ++found;
      ++templateVersion;
      logger(Logging::INFO) << "Found block at height " << height;
    }
  }
}

}  // namespace Quorvel
