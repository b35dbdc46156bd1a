#pragma once

// Blocks mined to the difficulty of their own branch (real proof of work), with the
// timestamps a test gives them: for cores running the node's rules.

#include <cstdint>
#include <map>
#include <vector>

#include "Common/Math.h"
#include "Hashing/Difficulty.h"
#include "core/CoreTestChain.h"

namespace CoreTests {

class Miner {
public:
  explicit Miner(const Currency& currency) : m_currency(currency), m_chain(currency) {}

  Block first() {
    Block b = m_chain.first();
    m_records[get_block_hash(b)] = {b.timestamp, 1, {}, 1};
    return b;
  }

  // The next block on `parent`, stamped `timestamp`, of `size` bytes (0: small), mined.
  Block next(const Block& parent, uint64_t timestamp, size_t size = 0, uint32_t nonce = 0) {
    const uint32_t height = m_chain.info(parent).height + 1;
    Block b = m_chain.next(parent, {}, m_currency.upgradeHeight() < height ? 2 : 1, 0, size);
    b.timestamp = timestamp;
    b.nonce = nonce;
    const uint64_t difficulty = difficultyOn(parent);
    while (!check_hash(get_block_hash(b), difficulty)) {
      ++b.nonce;
    }
    m_chain.record(b, parent, getObjectBinarySize(b.baseTransaction), 0);
    const Record& p = m_records.at(get_block_hash(parent));
    m_records[get_block_hash(b)] = {timestamp, p.cumulative + difficulty, get_block_hash(parent), difficulty};
    return b;
  }

  uint64_t difficultyOn(const Block& parent) const {
    std::vector<uint64_t> timestamps;
    std::vector<uint64_t> cumulative;
    for (auto it = m_records.find(get_block_hash(parent));
         it != m_records.end() && timestamps.size() < m_currency.difficultyBlocksCount();
         it = m_records.find(it->second.parent)) {
      timestamps.insert(timestamps.begin(), it->second.timestamp);
      cumulative.insert(cumulative.begin(), it->second.cumulative);
    }
    return m_currency.nextDifficulty(timestamps, cumulative);
  }

  uint64_t difficultyOf(const Block& b) const { return m_records.at(get_block_hash(b)).difficulty; }

  // The work of the chain ending at `b`, from the first block.
  uint64_t workOf(const Block& b) const { return m_records.at(get_block_hash(b)).cumulative; }

  // The median of the last timestampCheckWindow timestamps of the branch ending at `tip`.
  uint64_t medianOn(const Block& tip) const {
    std::vector<uint64_t> timestamps;
    for (auto it = m_records.find(get_block_hash(tip));
         it != m_records.end() && timestamps.size() < m_currency.timestampCheckWindow();
         it = m_records.find(it->second.parent)) {
      timestamps.push_back(it->second.timestamp);
    }
    return Common::medianValue(timestamps);
  }

private:
  struct Record {
    uint64_t timestamp;
    uint64_t cumulative;
    Crypto::Hash parent;
    uint64_t difficulty;
  };
  const Currency& m_currency;
  TestChain m_chain;
  std::map<Crypto::Hash, Record> m_records;
};

}  // namespace CoreTests
