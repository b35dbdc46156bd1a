#pragma once

#include <cstdint>
#include <vector>

#include "chain/ChainTypes.h"
#include "core/VerificationContext.h"

namespace Quorvel {

// A block handed in together with the transactions that came with it (from a peer). Only
// transactions the block lists may come with it; they serve that block alone and never
// enter the pool on its account: if the block is not added to the main chain they are
// judged as transactions of their own, or dropped when the block is refused. The node core
// offers it beside ICore, whose slots are fixed.
class IBlockIntake {
public:
  virtual ~IBlockIntake() {}
  // False when the blobs do not parse or carry a transaction the block does not list (then
  // verificationFailed is set); otherwise the verdict is in `bvc`.
  virtual bool handleIncomingBlockWithTransactions(const BinaryArray& blockBlob,
                                                   const std::vector<BinaryArray>& transactionBlobs,
                                                   block_verification_context& bvc, bool relayBlock) = 0;
  // Blocks about to be handed in one by one (a peer's answer during sync), with the
  // transactions that come with them: a core may prepare ahead, together, what they would
  // add to its chain. Changes no verdict; nothing by default.
  virtual void prepareBlocksAhead(const std::vector<Block>& blocks, const std::vector<const BinaryArray*>& transactionBlobs) {
    (void)blocks;
    (void)transactionBlobs;
  }

  // A block of a download the node asked for; `download` (non-zero) names it. Judged like
  // any block; when its branch is not heavier it is kept as an alternative held for that
  // download, within the download's room (else notKept: the node's limit, not the sender's
  // fault). A block held already for another download is held for this one too
  // (alreadyExists; notKept as well when its room cannot take it). By default: an ordinary
  // block.
  virtual bool handleDownloadedBlock(const BinaryArray& blockBlob, const std::vector<BinaryArray>& transactionBlobs,
                                     block_verification_context& bvc, uint64_t download) {
    (void)download;
    return handleIncomingBlockWithTransactions(blockBlob, transactionBlobs, bvc, false);
  }
  // An alternative already held (for another download) that this download's chain passes
  // through: held for this download too (with its held ancestors), charged to its room.
  // False when `id` is no held alternative (on the main chain, unknown) or the room is full.
  virtual bool holdForDownload(const Crypto::Hash& id, uint64_t download) {
    (void)id;
    (void)download;
    return false;
  }
  // The download ended (done, left, or its peer gone): alternatives held for no other
  // download are dropped, with their descendants.
  virtual void endDownload(uint64_t download) { (void)download; }
};

}  // namespace Quorvel
