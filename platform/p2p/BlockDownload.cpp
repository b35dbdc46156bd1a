#include "p2p/BlockDownload.h"

#include "dispatcher/Dispatcher.h"

namespace Quorvel {

BlockDownload::BlockDownload(ICore& core, IBlockIntake* intake) : core(core), intake(intake) {}

bool BlockDownload::onMainChain(const Crypto::Hash& id) {
  uint32_t height = 0;
  return core.getBlockHeight(id, height) && core.getBlockIdByHeight(height) == id;
}

bool BlockDownload::wantsChainOf(const QuorvelConnectionContext& context, const Crypto::Hash& top) const {
  return top != NULL_HASH && top != context.m_branch_left_top && !core.have_block(top);
}

NOTIFY_REQUEST_CHAIN_request BlockDownload::chainRequest(QuorvelConnectionContext& context) {
  if (context.m_download == 0) {
    context.m_download = nextDownload++;
    context.m_last_taken_block = NULL_HASH;
  }
  context.m_state = QuorvelConnectionContext::state_synchronizing;
  context.m_awaiting_since_ns = System::Dispatcher::monotonicNow();
  context.m_needed_objects.clear();
  context.m_requested_objects.clear();
  context.m_requested_order.clear();
  NOTIFY_REQUEST_CHAIN_request request;
  // Going on along the peer's branch: from its last block we hold, so the peer names what
  // follows it rather than the start of its branch again.
  if (context.m_last_taken_block != NULL_HASH && core.have_block(context.m_last_taken_block)) {
    request.block_ids = core.buildSparseChain(context.m_last_taken_block);
  }
  if (request.block_ids.empty()) {
    request.block_ids = core.buildSparseChain();
  }
  return request;
}

void BlockDownload::takeChainEntry(const NOTIFY_RESPONSE_CHAIN_ENTRY_request& entry,
                                                   QuorvelConnectionContext& context) {
  context.m_entry_reaches_top = entry.start_height + entry.m_block_ids.size() >= entry.total_height;
  if (context.m_entry_reaches_top) {
    context.m_remote_top = entry.m_block_ids.back();
  }
  const Crypto::Hash before = context.m_last_taken_block;
  for (size_t i = 0; i < entry.m_block_ids.size(); ++i) {
    const Crypto::Hash& id = entry.m_block_ids[i];
    if (!core.have_block(id)) {
      context.m_needed_objects.push_back(id);
      continue;
    }
    if (!context.m_needed_objects.empty()) {
      // Known again after one we lack: the core took it meanwhile from elsewhere; asking again
      // costs a block's bytes at most.
      context.m_needed_objects.push_back(id);
      continue;
    }
    // A block we have before the first we lack: where our part of the branch ends. One held aside
    // (another download's, or kept from a switch) is held for this download too, so its
    // descendants keep their parent while this download runs. Should the core let it go all the
    // same, the first block on it comes back as an orphan on the last block taken: our limit.
    if (intake != nullptr && !onMainChain(id)) {
      intake->holdForDownload(id, context.m_download);
    }
    context.m_last_taken_block = id;
  }
  if (context.m_needed_objects.empty() && context.m_last_taken_block == before) {
    // The peer claims more than it names: nothing new to ask for, so the download ends here and
    // its top is judged as it stands.
    context.m_entry_reaches_top = true;
  }
}

bool BlockDownload::nextRequest(QuorvelConnectionContext& context, NOTIFY_REQUEST_GET_OBJECTS_request& request) {
  request.blocks.clear();
  while (!context.m_needed_objects.empty() && request.blocks.size() < BLOCKS_PER_REQUEST) {
    const Crypto::Hash id = context.m_needed_objects.front();
    context.m_needed_objects.pop_front();
    if (context.m_requested_objects.insert(id).second) {
      request.blocks.push_back(id);
      context.m_requested_order.push_back(id);
    }
  }
  if (request.blocks.empty()) {
    return false;
  }
  context.m_awaiting_since_ns = System::Dispatcher::monotonicNow();
  return true;
}

void BlockDownload::askAgainForUnanswered(QuorvelConnectionContext& context) {
  for (auto it = context.m_requested_order.rbegin(); it != context.m_requested_order.rend(); ++it) {
    if (context.m_requested_objects.erase(*it) != 0) {
      context.m_needed_objects.push_front(*it);
    }
  }
  context.m_requested_order.clear();
  context.m_requested_objects.clear();
}

void BlockDownload::submit(const block_complete_entry& entry, block_verification_context& bvc,
                           QuorvelConnectionContext& context) {
  // The transactions serve this block only; the core judges them on their own if it does not
  // take the block onto its main chain.
  intake->handleDownloadedBlock(entry.block, entry.txs, bvc, context.m_download);
}

BlockDownload::End BlockDownload::finish(const QuorvelConnectionContext& context) {
  if (!context.m_entry_reaches_top) {
    return End::more;
  }
  return onMainChain(context.m_remote_top) ? End::synchronized : End::lighter;
}

void BlockDownload::end(QuorvelConnectionContext& context, bool leftBranch) {
  if (leftBranch) {
    context.m_branch_left_top = context.m_remote_top;
  }
  if (context.m_download != 0 && intake != nullptr) {
    intake->endDownload(context.m_download);
  }
  context.m_download = 0;
  context.m_last_taken_block = NULL_HASH;
  context.m_needed_objects.clear();
  context.m_requested_objects.clear();
  context.m_requested_order.clear();
  context.m_entry_reaches_top = false;
  context.m_state = QuorvelConnectionContext::state_normal;
  context.m_awaiting_since_ns = 0;
}

void BlockDownload::answer(const NOTIFY_REQUEST_GET_OBJECTS_request& request,
                           NOTIFY_RESPONSE_GET_OBJECTS_request& response) {
  NOTIFY_REQUEST_GET_OBJECTS_request part;
  part.txs = request.txs;
  core.handle_get_objects(part, response);
  part.txs.clear();
  // Block by block, so no block past the first that does not fit is read or encoded.
  size_t bytes = 0;
  for (const Crypto::Hash& id : request.blocks) {
    part.blocks = {id};
    NOTIFY_RESPONSE_GET_OBJECTS_request got;
    core.handle_get_objects(part, got);
    response.current_blockchain_height = got.current_blockchain_height;
    response.missed_ids.insert(response.missed_ids.end(), got.missed_ids.begin(), got.missed_ids.end());
    for (auto& item : got.blocks) {
      size_t size = item.block.size();
      for (const auto& tx : item.txs) {
        size += tx.size();
      }
      if (!response.blocks.empty() && bytes + size > ANSWER_BYTES) {
        return;
      }
      bytes += size;
      response.blocks.push_back(std::move(item));
    }
  }
}

bool BlockDownload::chainEntry(const std::vector<Crypto::Hash>& sparseChain,
                               NOTIFY_RESPONSE_CHAIN_ENTRY_request& response) {
  response.m_block_ids =
      core.findBlockchainSupplement(sparseChain, CHAIN_ENTRY_IDS, response.total_height, response.start_height);
  return !response.m_block_ids.empty();
}

}  // namespace Quorvel
