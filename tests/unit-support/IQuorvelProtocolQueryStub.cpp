/*
 * Setters overwrite plain fields that the matching getters read back on the next call; a change
 * notifies nobody, so code under test must poll.
 */
#include "unit-support/IQuorvelProtocolQueryStub.h"

bool IQuorvelProtocolQueryStub::addObserver(Quorvel::IQuorvelProtocolObserver* /*observer*/) {
  return false;
}

bool IQuorvelProtocolQueryStub::removeObserver(Quorvel::IQuorvelProtocolObserver* /*observer*/) {
  return false;
}

uint32_t IQuorvelProtocolQueryStub::getObservedHeight() const {
  return observedHeight;
}

// The count fits even a 32-bit size_t, because setPeerCount takes 32 bits though the field has 64.
size_t IQuorvelProtocolQueryStub::getPeerCount() const {
  return peers;
}

bool IQuorvelProtocolQueryStub::isSynchronized() const {
  return synchronized;
}

void IQuorvelProtocolQueryStub::setPeerCount(uint32_t count) {
  peers = count;
}

void IQuorvelProtocolQueryStub::setObservedHeight(uint32_t height) {
  observedHeight = height;
}

void IQuorvelProtocolQueryStub::setSynchronizedStatus(bool status) {
  synchronized = status;
}
