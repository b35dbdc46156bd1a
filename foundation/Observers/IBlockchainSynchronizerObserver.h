#pragma once

#include <cstdint>
#include <system_error>

namespace Quorvel {

// Progress and completion of a blockchain synchronizer; override only what you need.
// Never deleted through this interface (no virtual destructor); observers outlive their
// registration and are called from the synchronizer's own thread.
class IBlockchainSynchronizerObserver {
public:
  virtual void synchronizationProgressUpdated(uint32_t /*processedBlockCount*/,
                                              uint32_t /*totalBlockCount*/) {}
  virtual void synchronizationCompleted(std::error_code /*result*/) {}

protected:
  ~IBlockchainSynchronizerObserver() = default;
};

}  // namespace Quorvel
