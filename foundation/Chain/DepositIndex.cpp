/*
 * Keeps running deposit totals as a sparse list of entries beside a block count. Pushing a block
 * adds an entry only when a total changes, popping drops the entries of removed blocks, and
 * lookups by height go through one binary search. That search relies on strictly increasing
 * heights, and every entry's height stays below the count, so list and count must change together.
 * Loading checks these rules on local copies before replacing either.
 */
#include "Chain/DepositIndex.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace Quorvel {

namespace {

// The first entry is compared with zero totals, so one with amount 0 and interest 0 is refused,
// like a later entry that repeats its predecessor's totals.
bool entriesConsistent(const DepositIndex::IndexType& entries, DepositIndex::DepositHeight blockCount) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (entry.height >= blockCount) {
      return false;
    }
    DepositIndex::DepositAmount previousAmount = i == 0 ? 0 : entries[i - 1].amount;
    DepositIndex::DepositInterest previousInterest = i == 0 ? 0 : entries[i - 1].interest;
    if (i > 0 && entry.height <= entries[i - 1].height) {
      return false;
    }
    if (entry.amount == previousAmount && entry.interest == previousInterest) {
      return false;  // an entry that changes nothing is never stored
    }
  }
  return true;
}

}  // namespace

void DepositIndex::DepositIndexEntry::serialize(ISerializer& s) {
  s(height, "height");
  s(amount, "amount");
  s(interest, "interest");
}

DepositIndex::DepositIndex() : blockCount(0) {}

DepositIndex::DepositIndex(DepositHeight expectedHeight) : blockCount(0) {
  reserve(expectedHeight);
}

void DepositIndex::reserve(DepositHeight expectedHeight) {
  index.reserve(static_cast<DepositHeight>(expectedHeight + 1));
}

// The amount may fall, since its change is signed, while interest can only grow here. Both sums
// are checked before the entry is stored and the count rises last, so a throw leaves the index as
// it was.
void DepositIndex::pushBlock(DepositAmount amountChange, DepositInterest interestChange) {
  if (blockCount == std::numeric_limits<DepositHeight>::max()) {
    throw std::overflow_error("DepositIndex: block count overflow");
  }
  if (amountChange != 0 || interestChange != 0) {
    DepositAmount amount = fullDepositAmount();
    DepositInterest interest = fullInterestAmount();
    DepositAmount newAmount;
    if (__builtin_add_overflow(amount, amountChange, &newAmount)) {
      throw std::overflow_error("DepositIndex: deposit amount overflow");
    }
    // Tested by subtraction because an unsigned sum would wrap without notice.
    if (interest > std::numeric_limits<DepositInterest>::max() - interestChange) {
      throw std::overflow_error("DepositIndex: deposit interest overflow");
    }
    // The count has not risen yet, so it equals the new block's own height.
    index.push_back({blockCount, newAmount, interest + interestChange});
  }
  ++blockCount;
}

void DepositIndex::popBlock() {
  if (blockCount == 0) {
    return;
  }
  // Lowering the count first makes it the height of the removed block, ready to compare with the
  // last entry.
  --blockCount;
  if (!index.empty() && index.back().height == blockCount) {
    index.pop_back();
  }
}

// With entries at heights 2, 5 and 9 and 12 blocks, popBlocks(5) finds the entry at 9, steps back
// to 5, erases both, returns 7 and leaves 5 blocks.
DepositIndex::DepositHeight DepositIndex::popBlocks(DepositHeight from) {
  if (from >= blockCount) {
    return 0;
  }
  auto it = upperBound(from);
  if (it != index.begin() && std::prev(it)->height == from) {
    --it;
  }
  index.erase(it, index.cend());
  DepositHeight removed = blockCount - from;
  blockCount = from;
  return removed;
}

DepositIndex::DepositAmount DepositIndex::fullDepositAmount() const {
  return index.empty() ? 0 : index.back().amount;
}

DepositIndex::DepositInterest DepositIndex::fullInterestAmount() const {
  return index.empty() ? 0 : index.back().interest;
}

// The entry just before the upper bound holds the total in force. With amounts 10 at height 2 and
// 30 at height 5, height 4 gives 10, height 1 gives 0, and heights past the top give 30.
DepositIndex::DepositAmount DepositIndex::depositAmountAtHeight(DepositHeight height) const {
  if (blockCount == 0) {
    return 0;
  }
  auto it = upperBound(height);
  return it == index.begin() ? 0 : std::prev(it)->amount;
}

DepositIndex::DepositInterest DepositIndex::depositInterestAtHeight(DepositHeight height) const {
  if (blockCount == 0) {
    return 0;
  }
  auto it = upperBound(height);
  return it == index.begin() ? 0 : std::prev(it)->interest;
}

DepositIndex::IndexType::const_iterator DepositIndex::upperBound(DepositHeight height) const {
  return std::upper_bound(index.cbegin(), index.cend(), height,
                          [](DepositHeight h, const DepositIndexEntry& entry) { return h < entry.height; });
}

void DepositIndex::serialize(ISerializer& s) {
  if (s.type() == ISerializer::Writing) {
    s(blockCount, "blockCount");
    size_t count = index.size();
    s.beginArray(count, "index");
    for (auto& entry : index) {
      if (s.beginObject("")) {
        entry.serialize(s);
        s.endObject();
      }
    }
    s.endArray();
    return;
  }

  // Read into locals and take them only when consistent, so a bad input cannot leave a
  // half-appended index behind. The entry array is closed even when absent (count 0), as
  // every beginArray must be.
  DepositHeight readBlockCount = blockCount;
  s(readBlockCount, "blockCount");
  size_t count = 0;
  s.beginArray(count, "index");
  // Starting from the present entries makes the check cover the joined list: after a last entry at
  // height 5, an incoming one at 5 or lower is refused.
  IndexType combined = index;
  // The count comes from the input, so only a capped reservation rests on it; longer lists grow as
  // entries arrive.
  combined.reserve(index.size() + std::min<size_t>(count, 4096));
  for (size_t i = 0; i < count; ++i) {
    DepositIndexEntry entry{0, 0, 0};
    if (s.beginObject("")) {
      entry.serialize(s);
      s.endObject();
    }
    combined.push_back(entry);
  }
  s.endArray();
  if (!entriesConsistent(combined, readBlockCount)) {
    throw std::runtime_error("DepositIndex: inconsistent data");
  }
  index = std::move(combined);
  blockCount = readBlockCount;
}

bool operator==(const DepositIndex::DepositIndexEntry& a, const DepositIndex::DepositIndexEntry& b) {
  return a.height == b.height && a.amount == b.amount && a.interest == b.interest;
}

// Block counts are compared too, as trailing blocks without changes leave no entry.
bool operator==(const DepositIndex& a, const DepositIndex& b) {
  return a.size() == b.size() && a.entries() == b.entries();
}

}  // namespace Quorvel
