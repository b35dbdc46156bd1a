#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "Logging/LoggerRef.h"
#include "chain/ChainTypes.h"

namespace Quorvel {

// Where the miner gets its work and delivers its blocks.
class IMinerHandler {
public:
  virtual ~IMinerHandler() {}
  virtual bool get_block_template(Block& b, const AccountPublicAddress& adr, uint64_t& difficulty,
                                  uint32_t& height, const BinaryArray& extraNonce) = 0;
  // A block whose id meets its difficulty. True when the chain took it.
  virtual bool handle_block_found(Block& b) = 0;
};

// The node's miner: worker threads search nonces on a fresh template until the block id meets
// the difficulty, then hand the block in. Blocks are paced: after one is found the next search
// starts no sooner than `blockInterval` later (on a test network every id meets difficulty 1,
// so without pacing a thread would produce blocks as fast as the core takes them).
//
// Thread-safety: every public call may come from any thread; start and stop return at once
// (stop joins the workers, which notice within a nonce batch or a pacing wait). The miner does
// not depend on the core library, so a core may own one and be its handler.
class miner {
public:
  miner(IMinerHandler& handler, Logging::ILogger& log);
  ~miner();
  miner(const miner&) = delete;
  miner& operator=(const miner&) = delete;

  void setBlockInterval(std::chrono::milliseconds interval) { blockInterval = interval; }
  // False when already mining or the thread count is 0 or above 64.
  bool start(const AccountPublicAddress& address, size_t threadsCount);
  // False when not mining.
  bool stop();
  // Ends the workers' search without waiting for them, so it may be called from a worker
  // (through the handler); stop() still joins them, and start() works only after it.
  void halt();
  bool is_mining() const { return mining; }
  // The chain changed: workers take a new template.
  void on_block_chain_update() { ++templateVersion; }
  uint64_t blocksFound() const { return found; }

private:
  void worker(size_t index);

  IMinerHandler& handler;
  Logging::LoggerRef logger;
  std::chrono::milliseconds blockInterval{1500};

  std::mutex controlMutex;  // serialises start and stop
  std::vector<std::thread> threads;
  AccountPublicAddress address{};
  std::atomic<bool> mining{false};
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> templateVersion{0};
  std::atomic<uint64_t> found{0};
  size_t threadCount = 0;

  std::mutex paceMutex;
  std::condition_variable paceCondition;
  std::chrono::steady_clock::time_point nextBlockAllowed;  // guarded by paceMutex
};

}  // namespace Quorvel
