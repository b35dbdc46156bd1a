#pragma once

#include <cstdint>
#include <string>

#include "crypto/CryptoTypes.h"

namespace Quorvel {

class ISerializer;

// The record in which a wallet keeps its keys. Plain value; fields are named after
// their serialized keys.
struct KeysStorage {
  uint64_t creation_timestamp;

  Crypto::PublicKey spend_public_key;
  Crypto::SecretKey spend_secret_key;

  Crypto::PublicKey view_public_key;
  Crypto::SecretKey view_secret_key;

  // Writes or reads (as the serializer's direction decides) one object under `name`:
  // "creation_timestamp", then the four keys as 32-byte binary values in field order.
  void serialize(ISerializer& serializer, const std::string& name);
};

}  // namespace Quorvel
