// Fuzz target: block and transaction blobs, as peers and RPC clients hand them in, into a
// fresh node core holding a small real chain. The first byte picks the core: fixed
// difficulty (bit 0 clear) or real difficulty and timestamp checks (bit 0 set); the node's
// rule for alternatives (bit 1 clear) or the replay's (bit 1 set); small bounds either way.
// Then records {tag, length, blob}: tag % 6 = 0 a block, 1 a transaction, 2 a transaction
// kept by a block, 3 a block of download 1 + tag / 6 % 3 (with the transactions it lists that
// the chain's spends or this input's transaction records hold, as a peer sends them), 4 that
// download to hold the block the blob is (by its id), 5 that download ended. After each: a
// block that did not join the main chain left the top and the height as they were, and the
// pool too but for what came with it (judged as loose transactions); a refused transaction
// left the pool as it was; the store's invariants hold. At the end the core takes the block
// it makes itself from its template.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Chain/ObjectHash.h"
#include "FuzzSupport.h"
#include "chain-records/ChainRecordHashing.h"

using namespace Quorvel;
using FuzzSupport::fail;

namespace {

FuzzSupport::NullLogger logger;

bool hashLess(const Crypto::Hash& a, const Crypto::Hash& b) { return std::memcmp(&a, &b, sizeof(a)) < 0; }

std::vector<Crypto::Hash> poolIds(core& c) {
  std::vector<Crypto::Hash> ids;
  for (const Transaction& tx : c.getPoolTransactions()) {
    ids.push_back(getObjectHash(tx));
  }
  std::sort(ids.begin(), ids.end(), hashLess);
  return ids;
}

struct State {
  Crypto::Hash tail;
  uint32_t height;
  std::vector<Crypto::Hash> pool;
  bool operator==(const State& o) const { return tail == o.tail && height == o.height && pool == o.pool; }
};

State stateOf(core& c) { return State{c.get_tail_id(), c.get_current_blockchain_height(), poolIds(c)}; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSupport::Chain::get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FuzzSupport::Chain& chain = FuzzSupport::Chain::get();
  FuzzSupport::resetRandom(2);
  FuzzSupport::Reader in(data, size);
  const uint8_t mode = in.byte();
  const bool real = (mode & 1) != 0;
  std::unique_ptr<core> c = chain.makeCore(logger, real, (mode & 2) != 0);

  // Transactions a downloaded block carries when it lists them, by id.
  std::vector<std::pair<Crypto::Hash, BinaryArray>> known;
  for (const Transaction& tx : chain.spends) {
    const BinaryArray bytes = toBinaryArray(tx);
    known.emplace_back(getBinaryArrayHash(bytes), bytes);
  }

  uint8_t tag;
  std::vector<uint8_t> blob;
  for (int ops = 0; ops < 16 && in.record(tag, blob); ++ops) {
    const State before = stateOf(*c);
    const uint64_t download = 1 + tag / 6 % 3;
    switch (tag % 6) {
      case 4: {
        Block b;
        if (fromBinaryArray(b, blob)) {
          c->holdForDownload(get_block_hash(b), download);
        }
        if (!(stateOf(*c) == before)) {
          fail("holding a block for a download changed the chain or the pool");
        }
        break;
      }
      case 5:
        c->endDownload(download);
        if (!(stateOf(*c) == before)) {
          fail("ending a download changed the chain or the pool");
        }
        break;
      case 0:
      case 3: {
        block_verification_context bvc;
        std::vector<Crypto::Hash> carriedIds;
        if (tag % 6 == 0) {
          c->handle_incoming_block_blob(blob, bvc, false, false);
        } else {
          std::vector<BinaryArray> carried;
          Block b;
          if (fromBinaryArray(b, blob)) {
            for (const Crypto::Hash& id : b.transactionHashes) {
              auto it = std::find_if(known.begin(), known.end(), [&](const auto& k) { return k.first == id; });
              if (it != known.end()) {
                carried.push_back(it->second);
                carriedIds.push_back(id);
              }
            }
          }
          c->handleDownloadedBlock(blob, carried, bvc, download);
        }
        const State after = stateOf(*c);
        // What came with a block kept beside the chain goes to the pool if it holds there.
        const bool poolTookOnlyCarried =
            std::includes(after.pool.begin(), after.pool.end(), before.pool.begin(), before.pool.end(), hashLess) &&
            std::all_of(after.pool.begin(), after.pool.end(), [&](const Crypto::Hash& id) {
              return std::binary_search(before.pool.begin(), before.pool.end(), id, hashLess) ||
                     std::find(carriedIds.begin(), carriedIds.end(), id) != carriedIds.end();
            });
        if (!bvc.addedToMainChain &&
            (after.tail != before.tail || after.height != before.height || !poolTookOnlyCarried)) {
          fail("a block that did not join the main chain changed the top, the height or the pool");
        }
        if (bvc.verificationFailed && bvc.addedToMainChain) {
          fail("a block both failed and joined the main chain");
        }
        break;
      }
      default: {
        if (known.size() < 64) {
          known.emplace_back(getBinaryArrayHash(blob), blob);
        }
        tx_verification_context tvc;
        c->handle_incoming_tx(blob, tvc, tag % 6 == 2);
        const State after = stateOf(*c);
        if (!tvc.addedToPool && !(after == before)) {
          fail("a refused transaction changed the chain or the pool");
        }
        if (tvc.addedToPool && (after.pool.size() != before.pool.size() + 1 || after.tail != before.tail)) {
          fail("an added transaction did not add exactly one pool entry");
        }
        break;
      }
    }
    FuzzSupport::checkStore(*c);
  }
  FuzzSupport::acceptsOwnTemplate(*c, chain.miner.getAccountKeys().address, real);
  return 0;
}
