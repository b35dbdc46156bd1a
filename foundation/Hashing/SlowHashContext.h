#pragma once

#include <cstddef>
#include <cstdint>

namespace Crypto {

// The memory context of the slow hash: owns one scratchpad of 2 MiB plus one
// 4 KiB page, mapped private and anonymous, pre-faulted and (where the limits
// allow) locked in memory so the hash never waits for a page. The mapping is
// released when the context is destroyed. Not copyable; one context per thread
// of hashing.
class qv_context {
public:
  static constexpr size_t SCRATCHPAD_SIZE = 2 * 1024 * 1024 + 4096;

  // Throws std::bad_alloc when the mapping cannot be made.
  qv_context();
  ~qv_context();
  qv_context(const qv_context&) = delete;
  qv_context& operator=(const qv_context&) = delete;

  // SCRATCHPAD_SIZE writable bytes, valid for the context's lifetime.
  uint8_t* scratchpad() const { return data; }

private:
  uint8_t* data;
  bool locked;
};

}  // namespace Crypto
