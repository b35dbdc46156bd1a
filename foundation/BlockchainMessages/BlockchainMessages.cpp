/*
 * Keeps a tagged union consistent: type decides whether the shared storage holds a hash or an
 * owning pointer. The constructors set it, and the destructor and getters test it before touching
 * the storage, because hash bytes must not be taken for a pointer. Both assignments build a
 * temporary and swap with it, so the temporary's destructor frees the old payload.
 */
#include "BlockchainMessages/BlockchainMessages.h"

#include <cstring>
#include <utility>

namespace Quorvel {

BlockchainMessage::BlockchainMessage(NewBlockMessage&& message) : type(MessageType::NEW_BLOCK_MESSAGE) {
  message.get(blockHash);
}

BlockchainMessage::BlockchainMessage(NewAlternativeBlockMessage&& message)
    : type(MessageType::NEW_ALTERNATIVE_BLOCK_MESSAGE) {
  message.get(blockHash);
}

BlockchainMessage::BlockchainMessage(ChainSwitchMessage&& message) : type(MessageType::CHAIN_SWITCH_MESSAGE) {
  // ChainSwitchMessage declares a copy constructor and so has no implicit move: the hash list is
  // copied here, and message keeps its own.
  chainSwitchMessage = new ChainSwitchMessage(std::move(message));
}

BlockchainMessage::BlockchainMessage(const BlockchainMessage& other) : type(other.type) {
  if (type == MessageType::CHAIN_SWITCH_MESSAGE) {
    chainSwitchMessage = new ChainSwitchMessage(*other.chainSwitchMessage);
  } else {
    blockHash = other.blockHash;
  }
}

BlockchainMessage::BlockchainMessage(BlockchainMessage&& other) noexcept : type(other.type) {
  if (type == MessageType::CHAIN_SWITCH_MESSAGE) {
    chainSwitchMessage = other.chainSwitchMessage;
    other.type = MessageType::NEW_BLOCK_MESSAGE;  // the source no longer owns the heap message
    // After the kind changes, the storage still holds the pointer's bytes, so it is cleared to
    // read as a zero hash.
    std::memset(&other.blockHash, 0, sizeof(other.blockHash));
  } else {
    blockHash = other.blockHash;
  }
}

BlockchainMessage::~BlockchainMessage() {
  if (type == MessageType::CHAIN_SWITCH_MESSAGE) {
    delete chainSwitchMessage;
  }
}

BlockchainMessage& BlockchainMessage::operator=(const BlockchainMessage& other) {
  BlockchainMessage copy(other);  // may throw; *this is untouched until the swap
  swap(copy);
  return *this;
}

BlockchainMessage& BlockchainMessage::operator=(BlockchainMessage&& other) noexcept {
  // Self-move keeps the value: taken empties *this, then the swap puts the payload back.
  BlockchainMessage taken(std::move(other));
  swap(taken);
  return *this;
}

void BlockchainMessage::swap(BlockchainMessage& other) noexcept {
  // Both slots are trivially copyable; swap them as raw bytes together with the kinds.
  unsigned char slot[sizeof(blockHash)];
  static_assert(sizeof(blockHash) >= sizeof(chainSwitchMessage), "slot must hold either payload");
  // Copying the hash-sized slot also carries a pointer, so ownership moves along with type.
  std::memcpy(slot, &blockHash, sizeof(slot));
  std::memcpy(&blockHash, &other.blockHash, sizeof(slot));
  std::memcpy(&other.blockHash, slot, sizeof(slot));
  std::swap(type, other.type);
}

bool BlockchainMessage::getNewBlockHash(Crypto::Hash& hash) const {
  if (type != MessageType::NEW_BLOCK_MESSAGE) {
    return false;
  }
  hash = blockHash;
  return true;
}

bool BlockchainMessage::getNewAlternativeBlockHash(Crypto::Hash& hash) const {
  if (type != MessageType::NEW_ALTERNATIVE_BLOCK_MESSAGE) {
    return false;
  }
  hash = blockHash;
  return true;
}

bool BlockchainMessage::getChainSwitch(std::vector<Crypto::Hash>& hashes) const {
  if (type != MessageType::CHAIN_SWITCH_MESSAGE) {
    return false;
  }
  // The caller gets a copy, so the message can be asked again.
  chainSwitchMessage->get(hashes);
  return true;
}

}  // namespace Quorvel
