/*
 * Replaces the global allocation functions so that, while a tracker is alive, the size of the
 * largest single request is kept in a shared atomic. The constructor zeroes that maximum before it
 * turns recording on, and the destructor turns recording off.
 */
#include "AllocationTracker.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> tracking{false};
std::atomic<size_t> largestRequest{0};

void* allocate(size_t size) {
  if (tracking.load(std::memory_order_relaxed)) {
    size_t seen = largestRequest.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once this size is stored or an equal or
    // larger one is found.
    while (size > seen && !largestRequest.compare_exchange_weak(seen, size)) {
    }
  }
  // malloc(0) may return null, which would be taken for exhausted memory.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}

}  // namespace

// Replacements of the global allocation functions for this test program only.
void* operator new(size_t size) {
  return allocate(size);
}
void* operator new[](size_t size) {
  return allocate(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}

namespace ByteLayerTests {

AllocationTracker::AllocationTracker() {
  largestRequest = 0;
  tracking = true;
}

AllocationTracker::~AllocationTracker() {
  tracking = false;
}

size_t AllocationTracker::largest() const {
  return largestRequest.load();
}

}  // namespace ByteLayerTests
