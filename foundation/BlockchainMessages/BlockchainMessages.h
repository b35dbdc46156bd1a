#pragma once

#include <cstdint>
#include <vector>

#include "crypto/CryptoTypes.h"

namespace Quorvel {

// The node core's notices to its listeners: a new main-chain block, a new alternative block, or a
// switch of the main chain. Values; copy freely.

class NewBlockMessage {
public:
  explicit NewBlockMessage(const Crypto::Hash& hash) : blockHash(hash) {}
  void get(Crypto::Hash& hash) const { hash = blockHash; }

private:
  Crypto::Hash blockHash;
};

class NewAlternativeBlockMessage {
public:
  explicit NewAlternativeBlockMessage(const Crypto::Hash& hash) : blockHash(hash) {}
  void get(Crypto::Hash& hash) const { hash = blockHash; }

private:
  Crypto::Hash blockHash;
};

class ChainSwitchMessage {
public:
  // Takes the hashes over (the source is left empty).
  explicit ChainSwitchMessage(std::vector<Crypto::Hash>&& hashes) : blocksFromCommonRoot(std::move(hashes)) {}
  ChainSwitchMessage(const ChainSwitchMessage& other) = default;
  void get(std::vector<Crypto::Hash>& hashes) const { hashes = blocksFromCommonRoot; }

private:
  std::vector<Crypto::Hash> blocksFromCommonRoot;
};

// One of the three messages: the kind, then the hash in place or a chain-switch message on the
// heap that this message owns alone. Copying deep-copies the chain-switch message; moving takes it
// over (the source becomes a new-block message of a zero hash); every path frees it exactly once.
class BlockchainMessage {
public:
  enum class MessageType : uint32_t {
    NEW_BLOCK_MESSAGE = 0,
    NEW_ALTERNATIVE_BLOCK_MESSAGE = 1,
    CHAIN_SWITCH_MESSAGE = 2
  };

  BlockchainMessage(NewBlockMessage&& message);
  BlockchainMessage(NewAlternativeBlockMessage&& message);
  BlockchainMessage(ChainSwitchMessage&& message);
  BlockchainMessage(const BlockchainMessage& other);
  BlockchainMessage(BlockchainMessage&& other) noexcept;
  ~BlockchainMessage();
  BlockchainMessage& operator=(const BlockchainMessage& other);
  BlockchainMessage& operator=(BlockchainMessage&& other) noexcept;

  MessageType getType() const { return type; }

  // Each getter fills its argument and returns true only for its own kind; otherwise it returns
  // false and leaves the argument alone.
  bool getNewBlockHash(Crypto::Hash& hash) const;
  bool getNewAlternativeBlockHash(Crypto::Hash& hash) const;
  bool getChainSwitch(std::vector<Crypto::Hash>& hashes) const;

private:
  void swap(BlockchainMessage& other) noexcept;

  MessageType type;
  union {
    Crypto::Hash blockHash;
    ChainSwitchMessage* chainSwitchMessage;
  };
};

}  // namespace Quorvel
