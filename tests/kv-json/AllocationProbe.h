#pragma once

// Watches every allocation made through operator new in this test program, so tests
// can prove that a reader never reserves memory from a declared count.
#include <cstddef>

namespace KvJsonTests {

struct AllocationStats {
  size_t largest;  // largest single allocation since the last reset
  size_t peak;     // most bytes in use at once since the last reset, above the level then
};

void resetAllocationStats();
AllocationStats allocationStats();

}  // namespace KvJsonTests
