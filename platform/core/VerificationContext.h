#pragma once

namespace Quorvel {

// The core's verdicts on one transaction or one block. Plain one-byte flags in a fixed
// order, new ones last: callers that zero the first five bytes and read a flag by its byte
// position (the in-process test node reads byte 0 of the block record) rely on that order.

struct tx_verification_context {
  bool addedToPool = false;         // byte 0: this call inserted the transaction into the pool
  bool verificationFailed = false;  // byte 1: the transaction breaks a rule
  bool verificationImpossible = false;
  bool shouldBeRelayed = false;  // new to the pool: tell the peers
  bool txFeeTooSmall = false;    // refused for paying less than the minimum fee
};

struct block_verification_context {
  bool addedToMainChain = false;    // byte 0
  bool verificationFailed = false;  // byte 1: the block itself breaks a rule
  bool markedAsOrphaned = false;    // byte 2: its parent is unknown; kept nowhere
  bool alreadyExists = false;       // known already (main chain or alternative)
  bool switchedToAltChain = false;  // the block made its branch the main chain
  // A valid alternative the node does not keep (too deep below the top, lighter and not
  // part of a download the node asked for, or no room left for its download): not the
  // block's fault.
  bool notKept = false;
  // With the node's rules: the block's branch holds a block a chain switch found breaking a
  // rule (this block or one below it, now or at an earlier offer). Its sender offered an
  // invalid branch; verificationFailed is set too.
  bool branchInvalid = false;
};

static_assert(sizeof(tx_verification_context) == 5, "one byte per flag");
static_assert(sizeof(block_verification_context) == 7, "one byte per flag");

}  // namespace Quorvel
