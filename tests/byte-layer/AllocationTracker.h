#pragma once

#include <cstddef>

namespace ByteLayerTests {

// Records the largest single operator new request made while a tracker is alive, so a
// test can show that a reader did not allocate from a forged count. One at a time.
class AllocationTracker {
public:
  AllocationTracker();
  ~AllocationTracker();
  AllocationTracker(const AllocationTracker&) = delete;
  AllocationTracker& operator=(const AllocationTracker&) = delete;

  size_t largest() const;
};

}  // namespace ByteLayerTests
