#pragma once

// TestGenerator: a block factory with a miner, the first and last block of a chain and
// the scenario's event vector; every block it makes (and every callback entry it is
// given) is appended to the vector at once. Factory failures are not reported: the block
// as the factory left it is appended.
//
// Copyable: a copy owns copies of the factory's records, blocks and miner and appends to
// the same vector (scenarios grow a second branch from a copy). It must not outlive the
// vector.

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "chain-scenarios/TestChainUnitBase.h"
#include "logging/LoggerGroup.h"
#include "scenario-driver/BlockFactory.h"

class TestGenerator {
public:
  // Generates the miner and appends the first block (timestamp 1338224400).
  TestGenerator(const Quorvel::Currency& currency, std::vector<chain_event>& eventsRef)
      : logger(Logging::DEBUGGING), blockFactory(currency), events(eventsRef), blocksMade(0) {
    rewardAccount.generate();
    blockFactory.constructBlock(firstBlock, rewardAccount, 1338224400);
    events.push_back(firstBlock);
    topBlock = firstBlock;
  }

  // Continues from `lastBlock` with a copy of `factory` (versions and records included).
  // Blocks made here pay a freshly generated account, not `miner`; nothing is appended.
  TestGenerator(const test_generator& factory, const Quorvel::AccountBase& /*miner*/,
                const Quorvel::Block& lastBlock, std::vector<chain_event>& eventsRef)
      : logger(Logging::DEBUGGING),
        blockFactory(factory),
        topBlock(lastBlock),
        events(eventsRef),
        blocksMade(0) {
    rewardAccount.generate();
  }

  TestGenerator(const TestGenerator& other)
      : logger(Logging::DEBUGGING),
        blockFactory(other.blockFactory),
        firstBlock(other.firstBlock),
        topBlock(other.topBlock),
        rewardAccount(other.rewardAccount),
        events(other.events),
        blocksMade(other.blocksMade) {}

  // The next block on topBlock listing `txs`, appended; it becomes topBlock.
  void makeNextBlock(const std::list<Quorvel::Transaction>& txs = std::list<Quorvel::Transaction>()) {
    Quorvel::Block block;
    blockFactory.constructBlock(block, topBlock, rewardAccount, txs);
    events.push_back(block);
    topBlock = block;
    ++blocksMade;
  }

  void makeNextBlock(const Quorvel::Transaction& tx) { makeNextBlock(std::list<Quorvel::Transaction>{tx}); }

  // `count` empty blocks of major version `majorVersion` (minor 0), each appended.
  void generateBlocks(size_t count, uint8_t majorVersion) {
    for (size_t i = 0; i < count; ++i) {
      Quorvel::Block block;
      blockFactory.constructBlockManually(block, topBlock, rewardAccount, test_generator::bf_major_ver,
                                          majorVersion, 0, 0, Crypto::Hash(), 1);
      topBlock = block;
      ++blocksMade;
      events.push_back(block);
    }
  }

  void addCallback(const std::string& name) { events.push_back(callback_entry{name}); }

  Logging::LoggerGroup logger;
  test_generator blockFactory;
  Quorvel::Block firstBlock;
  Quorvel::Block topBlock;
  Quorvel::AccountBase rewardAccount;
  std::vector<chain_event>& events;
  uint32_t blocksMade;
};
