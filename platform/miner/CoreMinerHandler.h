#pragma once

#include "core/Core.h"
#include "miner/Miner.h"

namespace Quorvel {

// IMinerHandler over the node core: templates from it; a found block is handed in and relayed.
class CoreMinerHandler : public IMinerHandler {
public:
  // REQUIRES: the core outlives the handler.
  explicit CoreMinerHandler(core& c) : c(c) {}
  bool get_block_template(Block& b, const AccountPublicAddress& adr, uint64_t& difficulty, uint32_t& height,
                          const BinaryArray& extraNonce) override {
    return c.get_block_template(b, adr, difficulty, height, extraNonce);
  }
  bool handle_block_found(Block& b) override {
    block_verification_context bvc{};
    c.handle_incoming_block(b, bvc, true, true);
    return bvc.addedToMainChain;
  }

private:
  core& c;
};

}  // namespace Quorvel
