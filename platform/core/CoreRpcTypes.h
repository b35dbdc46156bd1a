#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Serialization/ISerializer.h"
#include "chain-records/ChainRecordSerialization.h"
#include "crypto/CryptoTypes.h"

namespace Quorvel {

// The random-outputs query: for each amount, up to `outs_count` distinct unlocked key
// outputs of that amount (decoys for ring signatures). Value records; the RPC layer
// serialises them through serialize(ISerializer&).

struct COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_request {
  std::vector<uint64_t> amounts;
  uint64_t outs_count = 0;

  void serialize(ISerializer& s) {
    s(amounts, "amounts");
    s(outs_count, "outs_count");
  }
};

struct COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_out_entry {
  uint64_t global_amount_index = 0;
  Crypto::PublicKey out_key = {};

  void serialize(ISerializer& s) {
    s(global_amount_index, "global_amount_index");
    s(out_key, "out_key");
  }
};

struct COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_outs_for_amount {
  uint64_t amount = 0;
  std::vector<COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_out_entry> outs;

  void serialize(ISerializer& s) {
    s(amount, "amount");
    s(outs, "outs");
  }
};

struct COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_response {
  std::vector<COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_outs_for_amount> outs;
  std::string status;

  void serialize(ISerializer& s) {
    s(outs, "outs");
    s(status, "status");
  }
};

// The unnamed forms the serializer dispatch looks for.
inline void serialize(COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_request& v, ISerializer& s) {
  v.serialize(s);
}
inline void serialize(COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_out_entry& v, ISerializer& s) {
  v.serialize(s);
}
inline void serialize(COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_outs_for_amount& v, ISerializer& s) {
  v.serialize(s);
}
inline void serialize(COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_response& v, ISerializer& s) {
  v.serialize(s);
}

}  // namespace Quorvel
