#pragma once

// Base (miner) transactions for hand-made scenario blocks. All functions are thread-safe
// for distinct outputs.
//
// A block's size, as the reward rule sees it, is the compact size of its base transaction
// plus that of each listed transaction. A base transaction pays the reward for the size of
// the block it goes into, so these builders pad its extra (nonce fields, then one padding
// field) until the block has exactly the size the reward was computed for.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "chain/ChainTypes.h"
#include "chain/Currency.h"

// A base transaction at `height` paying `minerAddress` the full reward for a small block
// (median and size 0) plus `fee`, as one output, unlocked after the unlock window. The
// transaction key pair is handed out through `txKey` when it is not null. False when the
// reward plus the fee does not fit in 64 bits or the address keys are unusable.
bool constructMinerTxManually(const Quorvel::Currency& currency, uint32_t height,
                              uint64_t alreadyGeneratedCoins,
                              const Quorvel::AccountPublicAddress& minerAddress, Quorvel::Transaction& tx,
                              uint64_t fee, Quorvel::KeyPair* txKey = nullptr);

// A base transaction of exactly `targetTxSize` bytes paying the reward for a block of
// `targetBlockSize` bytes (median of `blockSizes`) plus `fee`. False when the reward rule
// refuses that block size, or the transaction is already larger than the target, or the
// target is one the encoding cannot reach (the extra's length prefix grows by a byte at
// 128 and at 16384 bytes, skipping one size).
bool constructMinerTxBySize(const Quorvel::Currency& currency, Quorvel::Transaction& tx, uint32_t height,
                            uint64_t alreadyGeneratedCoins, const Quorvel::AccountPublicAddress& minerAddress,
                            std::vector<size_t>& blockSizes, size_t targetTxSize, size_t targetBlockSize,
                            uint64_t fee);

namespace ScenarioFactory {

// A base transaction for a block whose listed transactions take `transactionsSize` bytes:
// it pays exactly the reward for the block's final size (its own size included), split
// into decimal digit parts. False when the block would be too big for the median.
bool constructMinerTxForBlock(const Quorvel::Currency& currency, uint32_t height, size_t medianSize,
                              uint64_t alreadyGeneratedCoins, size_t transactionsSize, uint64_t fee,
                              const Quorvel::AccountPublicAddress& minerAddress, Quorvel::Transaction& tx);

// Grows the extra of `tx` so that its compact size becomes exactly `targetSize`. False
// (with `tx` unchanged) when it is already larger or the size cannot be reached.
bool padTransactionToSize(Quorvel::Transaction& tx, size_t targetSize);

}  // namespace ScenarioFactory
