/*
 * Replaces the global operator new and delete with malloc and free, and keeps atomic byte counters
 * beside them. The inUse count runs on across resets; a reset copies it into base and peak, and
 * allocationStats reports the growth since.
 */
#include "AllocationProbe.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<size_t> inUse{0};
std::atomic<size_t> base{0};
std::atomic<size_t> peak{0};
std::atomic<size_t> largest{0};

void* allocate(size_t size) {
  // malloc(0) may return null, which would be taken for exhaustion here.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  // Counts usable bytes, not requested ones, because release has only the pointer to work out what
  // to subtract.
  size_t now = inUse.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t seen = peak.load();
  // A failed exchange reloads seen, so a higher peak from another thread ends the loop.
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  seen = largest.load();
  while (size > seen && !largest.compare_exchange_weak(seen, size)) {
  }
  return p;
}

void release(void* p) noexcept {
  if (p != nullptr) {
    inUse.fetch_sub(malloc_usable_size(p));
    std::free(p);
  }
}

}  // namespace

void* operator new(size_t size) {
  return allocate(size);
}
void* operator new[](size_t size) {
  return allocate(size);
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, size_t) noexcept {
  release(p);
}
void operator delete[](void* p, size_t) noexcept {
  release(p);
}

namespace KvJsonTests {

void resetAllocationStats() {
  base = inUse.load();
  peak = inUse.load();
  largest = 0;
}

AllocationStats allocationStats() {
  return AllocationStats{largest.load(), peak.load() - base.load()};
}

}  // namespace KvJsonTests
