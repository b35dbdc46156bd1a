#pragma once

#include <cstddef>
#include <cstdint>

#include "core/IQuorvelProtocolQuery.h"

// Protocol state with settable answers: no peers, height 0 and not synchronized until set.
// Observers are neither stored nor called. One thread at a time.
class IQuorvelProtocolQueryStub : public Quorvel::IQuorvelProtocolQuery {
public:
  IQuorvelProtocolQueryStub() : peers(0), observedHeight(0), synchronized(false) {}

  bool addObserver(Quorvel::IQuorvelProtocolObserver* observer) override;
  bool removeObserver(Quorvel::IQuorvelProtocolObserver* observer) override;
  uint32_t getObservedHeight() const override;
  size_t getPeerCount() const override;
  bool isSynchronized() const override;

  void setPeerCount(uint32_t count);
  void setObservedHeight(uint32_t height);
  void setSynchronizedStatus(bool status);

private:
  uint64_t peers;
  uint32_t observedHeight;
  bool synchronized;
};
