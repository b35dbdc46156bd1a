#include "p2p/BlockDownload.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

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
    context.m_fruitless_answers = 0;
  }
  forgetRequests(context);
  context.m_state = QuorvelConnectionContext::state_synchronizing;
  if (context.m_awaiting_since_ns == 0) {
    context.m_awaiting_since_ns = System::Dispatcher::monotonicNow();
  }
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

void BlockDownload::forgetRequests(QuorvelConnectionContext& context) {
  context.m_stale_answers += context.m_block_requests.size();
  context.m_block_requests.clear();
  context.m_needed_objects.clear();
  context.m_requested_objects.clear();
  context.m_pending_blocks.clear();
  context.m_pending_places.clear();
  context.m_asked_again.clear();
  context.m_held_bytes = 0;
  context.m_deliveries.clear();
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

namespace {

size_t entryBytes(const block_complete_entry& entry) {
  size_t size = entry.block.size();
  for (const auto& tx : entry.txs) {
    size += tx.size();
  }
  return size;
}

}  // namespace

size_t BlockDownload::window(const QuorvelConnectionContext& context) const {
  if (context.m_deliveries.size() < 2 || context.m_round_trip_ns == 0) {
    return 1;  // no answer yet: nothing known of the link nor of the blocks' size
  }
  const auto& first = context.m_deliveries.front();
  const auto& last = context.m_deliveries.back();
  const long double span = static_cast<long double>(std::max<uint64_t>(last.ns - first.ns, 1));
  // Twice what the link delivers in its shortest round trip: answers keep coming while the
  // requests that replace them are on their way.
  const long double inFlight =
      2.0L * static_cast<long double>(last.bytes - first.bytes) * context.m_round_trip_ns / span;
  const long double answers = std::ceil(inFlight / ANSWER_BYTES);
  return answers >= MAX_REQUESTS_IN_FLIGHT ? MAX_REQUESTS_IN_FLIGHT : std::max<size_t>(2, static_cast<size_t>(answers));
}

size_t BlockDownload::blocksPerRequest(const QuorvelConnectionContext& context) const {
  if (context.m_block_bytes == 0) {
    return BLOCKS_PER_REQUEST;
  }
  return std::min(BLOCKS_PER_REQUEST, std::max<size_t>(1, ANSWER_BYTES / context.m_block_bytes));
}

bool BlockDownload::nextRequest(QuorvelConnectionContext& context, NOTIFY_REQUEST_GET_OBJECTS_request& request) {
  request.blocks.clear();
  request.txs.clear();
  if (!context.m_block_requests.empty()) {
    const size_t room =
        context.m_held_bytes < WINDOW_BYTES ? (WINDOW_BYTES - context.m_held_bytes) / ANSWER_BYTES : 0;
    if (context.m_block_requests.size() >= std::min(window(context), room)) {
      return false;
    }
  }
  // With the room full of blocks that came ahead, only the first block missing is asked for: its
  // answer lets them go to the core (a peer leaving it out of its answers holds no more).
  const bool full = context.m_held_bytes >= WINDOW_BYTES;
  const size_t most = full ? 1 : blocksPerRequest(context);
  while (!context.m_asked_again.empty() && request.blocks.size() < most) {
    request.blocks.push_back(context.m_asked_again.begin()->second);
    context.m_asked_again.erase(context.m_asked_again.begin());
  }
  while (!full && !context.m_needed_objects.empty() && request.blocks.size() < most) {
    const Crypto::Hash id = context.m_needed_objects.front();
    context.m_needed_objects.pop_front();
    if (!context.m_pending_places.emplace(id, context.m_next_place).second) {
      continue;  // named twice
    }
    context.m_pending_blocks[context.m_next_place++].id = id;
    request.blocks.push_back(id);
  }
  if (request.blocks.empty()) {
    return false;
  }
  context.m_requested_objects.insert(request.blocks.begin(), request.blocks.end());
  const uint64_t now = System::Dispatcher::monotonicNow();
  if (context.m_deliveries.empty()) {
    // Requests begin to flow after a chain entry: the link's rate is measured from here.
    context.m_deliveries.push_back({now, context.m_delivered_bytes});
  }
  if (context.m_block_requests.empty() && context.m_stale_answers == 0) {
    context.m_awaiting_since_ns = now;
  }
  context.m_block_requests.push_back({request.blocks, now});
  return true;
}

bool BlockDownload::idle(const QuorvelConnectionContext& context) const {
  return context.m_block_requests.empty() && context.m_needed_objects.empty() && context.m_asked_again.empty() &&
         context.m_pending_blocks.empty();
}

bool BlockDownload::dropStaleAnswer(QuorvelConnectionContext& context) {
  if (context.m_stale_answers == 0) {
    return false;
  }
  --context.m_stale_answers;
  const bool awaited = context.m_stale_answers != 0 || !context.m_block_requests.empty() ||
                       context.m_state == QuorvelConnectionContext::state_synchronizing;
  context.m_awaiting_since_ns = awaited ? System::Dispatcher::monotonicNow() : 0;
  return true;
}

void BlockDownload::takeAnswer(QuorvelConnectionContext& context, std::vector<block_complete_entry>&& entries,
                               std::vector<Block>&& blocks, const std::vector<Crypto::Hash>& ids) {
  const QuorvelConnectionContext::BlockRequest request = std::move(context.m_block_requests.front());
  context.m_block_requests.pop_front();
  const uint64_t now = System::Dispatcher::monotonicNow();
  const uint64_t roundTrip = std::max<uint64_t>(now - std::min(now, request.sentNs), 1);
  if (context.m_round_trip_ns == 0 || roundTrip < context.m_round_trip_ns) {
    context.m_round_trip_ns = roundTrip;
  }
  size_t bytes = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    context.m_requested_objects.erase(ids[i]);
    auto place = context.m_pending_places.find(ids[i]);
    if (place == context.m_pending_places.end()) {
      continue;  // the caller checked it was asked for
    }
    QuorvelConnectionContext::PendingBlock& pending = context.m_pending_blocks[place->second];
    const size_t size = entryBytes(entries[i]);
    bytes += size;
    context.m_held_bytes += size;
    pending.arrived = true;
    pending.entry = std::move(entries[i]);
    pending.block = std::move(blocks[i]);
  }
  // What the answer left out for its size is asked for again, before anything else.
  for (const Crypto::Hash& id : request.blocks) {
    if (context.m_requested_objects.erase(id) != 0) {
      context.m_asked_again.emplace(context.m_pending_places.at(id), id);
    }
  }
  if (!ids.empty()) {
    const size_t mean = std::max<size_t>(1, bytes / ids.size());
    context.m_block_bytes = context.m_block_bytes == 0 ? mean : (3 * context.m_block_bytes + mean) / 4;
  }
  context.m_delivered_bytes += bytes;
  context.m_deliveries.push_back({now, context.m_delivered_bytes});
  while (context.m_deliveries.size() > 9) {
    context.m_deliveries.pop_front();
  }
  context.m_awaiting_since_ns = now;
}

std::vector<QuorvelConnectionContext::PendingBlock> BlockDownload::readyBlocks(QuorvelConnectionContext& context) {
  std::vector<QuorvelConnectionContext::PendingBlock> ready;
  while (!context.m_pending_blocks.empty() && context.m_pending_blocks.begin()->second.arrived) {
    auto first = context.m_pending_blocks.begin();
    context.m_held_bytes -= std::min(context.m_held_bytes, entryBytes(first->second.entry));
    context.m_pending_places.erase(first->second.id);
    ready.push_back(std::move(first->second));
    context.m_pending_blocks.erase(first);
  }
  return ready;
}

void BlockDownload::taken(QuorvelConnectionContext& context, const Crypto::Hash& id) {
  context.m_last_taken_block = id;
  context.m_fruitless_answers = 0;
}

bool BlockDownload::startOverAfterMissed(QuorvelConnectionContext& context) {
  return ++context.m_fruitless_answers < 2;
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
  context.m_fruitless_answers = 0;
  forgetRequests(context);
  context.m_entry_reaches_top = false;
  context.m_state = QuorvelConnectionContext::state_normal;
  if (context.m_stale_answers == 0) {
    context.m_awaiting_since_ns = 0;
  }
}

void BlockDownload::answer(const NOTIFY_REQUEST_GET_OBJECTS_request& request,
                           NOTIFY_RESPONSE_GET_OBJECTS_request& response) {
  // Object by object, so nothing past the first that does not fit is read or encoded; each
  // object once however often it is named.
  NOTIFY_REQUEST_GET_OBJECTS_request part;
  core.handle_get_objects(part, response);  // our height
  std::unordered_set<Crypto::Hash> named;
  size_t bytes = 0;
  auto fits = [&](size_t size) {
    if ((!response.txs.empty() || !response.blocks.empty()) && bytes + size > ANSWER_BYTES) {
      return false;
    }
    bytes += size;
    return true;
  };
  for (const Crypto::Hash& id : request.txs) {
    if (!named.insert(id).second) {
      continue;
    }
    part.txs = {id};
    NOTIFY_RESPONSE_GET_OBJECTS_request got;
    core.handle_get_objects(part, got);
    response.missed_ids.insert(response.missed_ids.end(), got.missed_ids.begin(), got.missed_ids.end());
    for (auto& tx : got.txs) {
      if (!fits(tx.size())) {
        return;
      }
      response.txs.push_back(std::move(tx));
    }
  }
  part.txs.clear();
  for (const Crypto::Hash& id : request.blocks) {
    if (!named.insert(id).second) {
      continue;
    }
    part.blocks = {id};
    NOTIFY_RESPONSE_GET_OBJECTS_request got;
    core.handle_get_objects(part, got);
    response.current_blockchain_height = got.current_blockchain_height;
    response.missed_ids.insert(response.missed_ids.end(), got.missed_ids.begin(), got.missed_ids.end());
    for (auto& item : got.blocks) {
      if (!fits(entryBytes(item))) {
        return;
      }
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
