#pragma once

// test_generator: the block factory of the chain scenarios and of the generated chain of
// the unit checks. It makes a block on top of another one with a base transaction that
// pays a miner exactly what the reward rule grants for that block, and records every block
// it made or was given (parent, coins minted so far, size), so later blocks, coin totals
// and block-size medians follow from the records.
//
// Blocks made here are what a scenario core accepts as the next block after their parent:
// parent hash, base input height = parent's + 1, reward over the median of the last
// blockRewardWindow recorded sizes, timestamp = parent's + blockTimeTarget. The nonce is
// left 0: scenario cores run at difficulty 1, where every hash meets the target.
//
// A value type: copies own copies of the records (scenarios grow a second branch from a
// copy). The currency must outlive the factory and its copies. Not thread-safe.

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

#include "chain/Account.h"
#include "chain/ChainTypes.h"
#include "chain/Currency.h"

class test_generator {
public:
  struct BlockInfo {
    Crypto::Hash previousBlockHash = {};
    uint64_t alreadyGeneratedCoins = 0;  // minted up to and including this block
    size_t blockSize = 0;                // base transaction + listed transactions
  };

  // Field mask of constructBlockManually: each set bit takes the matching argument.
  enum BlockFields {
    bf_none = 0,
    bf_major_ver = 1,
    bf_minor_ver = 2,
    bf_timestamp = 4,
    bf_prev_id = 8,
    bf_miner_tx = 16,
    bf_tx_hashes = 32,
    bf_diffic = 64,
  };

  explicit test_generator(const Quorvel::Currency& currency);

  // Versions of the blocks made from now on (1.0 after construction).
  uint8_t defaultMajorVersion;
  uint8_t defaultMinorVersion;
  const Quorvel::Currency& m_currency;
  std::unordered_map<Crypto::Hash, BlockInfo> m_blocksInfo;

  // The first block of a chain: parent all zero, base input height 0. Recorded.
  bool constructBlock(Quorvel::Block& blk, const Quorvel::AccountBase& miner, uint64_t timestamp);
  // The next block after `prev` listing `txs` (their fees go to the miner). Recorded.
  // False when `prev` was never recorded, a listed transaction cannot be encoded, or the
  // reward rule refuses the block's size.
  bool constructBlock(Quorvel::Block& blk, const Quorvel::Block& prev, const Quorvel::AccountBase& miner,
                      const std::list<Quorvel::Transaction>& txs);
  // Fully explicit form: height, parent hash, timestamp, coins minted before it and the
  // sizes whose median the reward uses are given. Recorded.
  bool constructBlock(Quorvel::Block& blk, uint32_t height, const Crypto::Hash& prevId,
                      const Quorvel::AccountBase& miner, uint64_t timestamp, uint64_t alreadyGeneratedCoins,
                      std::vector<size_t>& blockSizes, const std::list<Quorvel::Transaction>& txs);
  // Like the second form with an empty list, except for the fields `fieldMask` selects:
  // bf_major_ver, bf_minor_ver, bf_timestamp, bf_prev_id take the argument; bf_miner_tx
  // uses `minerTx` unchanged as the base transaction; bf_tx_hashes lists `txHashes`,
  // whose transactions take `txsSize` bytes and pay `fee`. `difficulty` is not used.
  // Recorded. False when `prev` was never recorded or the base transaction cannot be made.
  bool constructBlockManually(Quorvel::Block& blk, const Quorvel::Block& prev,
                              const Quorvel::AccountBase& miner, int fieldMask = bf_none,
                              uint8_t majorVersion = 0, uint8_t minorVersion = 0, uint64_t timestamp = 0,
                              const Crypto::Hash& prevId = Crypto::Hash(), const uint64_t& difficulty = 1,
                              const Quorvel::Transaction& minerTx = Quorvel::Transaction(),
                              const std::vector<Crypto::Hash>& txHashes = std::vector<Crypto::Hash>(),
                              size_t txsSize = 0, uint64_t fee = 0);
  // A block after `prev` as large as the size rule allows over the median of the last
  // `medianBlockCount` recorded sizes (blockRewardWindow when 0), listing `txs`. Recorded.
  bool constructMaxSizeBlock(Quorvel::Block& blk, const Quorvel::Block& prev,
                             const Quorvel::AccountBase& miner, size_t medianBlockCount = 0,
                             const std::list<Quorvel::Transaction>& txs = std::list<Quorvel::Transaction>());

  // Records a block made elsewhere: its listed transactions' size and fee, the sizes the
  // reward used and the coins minted before it.
  void addBlock(const Quorvel::Block& blk, size_t txsSize, uint64_t fee, std::vector<size_t>& blockSizes,
                uint64_t alreadyGeneratedCoins);

  // Coins minted up to and including a recorded block; 0 for a block never recorded.
  uint64_t getAlreadyGeneratedCoins(const Crypto::Hash& blockId) const;
  uint64_t getAlreadyGeneratedCoins(const Quorvel::Block& blk) const;
  // Sizes of at most `count` recorded blocks ending at `head`, oldest first; fewer when
  // the recorded chain is shorter, none when `head` was never recorded.
  void getLastNBlockSizes(std::vector<size_t>& blockSizes, const Crypto::Hash& head, size_t count) const;

private:
  bool isRecorded(const Crypto::Hash& blockId) const;
};
