#include "Hashing/SlowHashContext.h"

#include <sys/mman.h>

#include <new>

namespace Crypto {

qv_context::qv_context() {
  void* p = mmap(nullptr, SCRATCHPAD_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
                 -1, 0);
  if (p == MAP_FAILED) {
    throw std::bad_alloc();
  }
  // Locking can fail under a low RLIMIT_MEMLOCK; the scratchpad works unlocked.
  locked = mlock(p, SCRATCHPAD_SIZE) == 0;
  data = static_cast<uint8_t*>(p);
}

qv_context::~qv_context() {
  // Released here rather than left to process exit, so that contexts made and
  // dropped repeatedly do not pile up locked memory.
  if (locked) {
    munlock(data, SCRATCHPAD_SIZE);
  }
  munmap(data, SCRATCHPAD_SIZE);
}

}  // namespace Crypto
