#pragma once

#include <cstdint>
#include <vector>

#include "Serialization/ISerializer.h"

namespace Quorvel {

// Running totals of deposit amount (signed) and deposit interest along a chain, block
// by block. Only blocks that change a total get an entry, so memory follows the number
// of deposit-changing blocks; totals at any height are found by binary search.
// Not thread-safe; a value type (copying is intended).
class DepositIndex {
public:
  using DepositAmount = int64_t;
  using DepositInterest = uint64_t;
  using DepositHeight = uint32_t;

  struct DepositIndexEntry {
    DepositHeight height;      // the block (counting from 0) that changed a total
    DepositAmount amount;      // cumulative amount after that block
    DepositInterest interest;  // cumulative interest after that block

    void serialize(ISerializer& s);
  };
  using IndexType = std::vector<DepositIndexEntry>;

  DepositIndex();
  explicit DepositIndex(DepositHeight expectedHeight);

  // Room for expectedHeight + 1 entries (computed in 32 bits: all ones reserves none).
  void reserve(DepositHeight expectedHeight);

  // Appends the next block. Throws std::overflow_error, changing nothing, when a total
  // or the block count would leave its type.
  void pushBlock(DepositAmount amountChange, DepositInterest interestChange);
  // Removes the top block; on an empty index it does nothing.
  void popBlock();
  // Removes every block at height `from` and above; returns how many were removed (0 when
  // `from` is not below the block count).
  DepositHeight popBlocks(DepositHeight from);

  DepositHeight size() const { return blockCount; }
  DepositAmount fullDepositAmount() const;
  DepositInterest fullInterestAmount() const;
  DepositAmount depositAmountAtHeight(DepositHeight height) const;
  DepositInterest depositInterestAtHeight(DepositHeight height) const;

  // The first entry whose height is above `height`.
  IndexType::const_iterator upperBound(DepositHeight height) const;
  const IndexType& entries() const { return index; }

  // "blockCount" (uint32), then the entries as an array "index" of objects {"height",
  // "amount", "interest"}. Read entries are appended to those present. Reading throws
  // std::runtime_error "DepositIndex: inconsistent data" (leaving the index unchanged)
  // when the result would break the invariants: heights strictly increasing and below
  // the block count, each entry changing a total.
  void serialize(ISerializer& s);

private:
  IndexType index;
  DepositHeight blockCount;
};

bool operator==(const DepositIndex::DepositIndexEntry& a, const DepositIndex::DepositIndexEntry& b);
bool operator==(const DepositIndex& a, const DepositIndex& b);
inline bool operator!=(const DepositIndex& a, const DepositIndex& b) {
  return !(a == b);
}

inline void serialize(DepositIndex& value, ISerializer& s) {
  value.serialize(s);
}

}  // namespace Quorvel
