// Accepting a block of 20 transactions, each spending one output with a ring of 10,
// against verifying the 20 ring signatures alone (one after the other). Each iteration
// builds a fresh core with the transactions in its pool (not timed), then times the block's
// acceptance and, on the same transactions, the bare signature checks. Two cores: one
// checking ring signatures serially under its lock (ring_threads=1), one across a thread
// per CPU it may run on. Counters: `ratio` = acceptance / signature checks; `goal_ms` =
// 1.5 x signature checks / those CPUs, the aim for the parallel acceptance;
// `threads` = the CPUs the process may run on; `pool_checks_ms` = the same signature checks
// alone across a ring-check pool of the core's size (what the parallel acceptance can reach
// on this machine as loaded).
// Then the cost of refusing junk rings, one and a peer message's largest batch, against
// accepting a normal transaction (below); how long junk the core already judged holds its
// lock when a peer sends it again; the worst junk against the alternatives' store; an
// honest branch of 2 MB blocks after a partition; and a chain switch failing 500 blocks
// below the top of a chain kept in files.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdlib.h>
#include <memory>
#include <thread>

#include "core-storage/FileBlockchainStorage.h"
#include "core/CoreTestChain.h"
#include "core/RingCheckPool.h"

namespace {

using namespace Quorvel;
using CoreTests::TestChain;

constexpr size_t TRANSACTIONS = 20;
constexpr size_t RING_SIZE = 10;
constexpr size_t CHAIN_BLOCKS = 40;

// Gives a fresh core `blocks`, the first block first.
void loadChain(core& c, const std::vector<Block>& blocks) {
  c.initWithFirstBlock(blocks[0]);
  for (size_t i = 1; i < blocks.size(); ++i) {
    block_verification_context bvc;
    c.handle_incoming_block(blocks[i], bvc, false, false);
  }
}

struct Setup {
  Setup() : currency(CurrencyBuilder(logger).currency()), chain(currency) {
    blocks.push_back(chain.first());
    for (size_t i = 0; i < CHAIN_BLOCKS; ++i) {
      blocks.push_back(chain.next(blocks.back()));
    }
    chain.setChain(blocks);
    const std::vector<Block> decoys(blocks.begin(), blocks.begin() + 30);
    AccountBase to;
    to.generate();
    for (size_t i = 0; i < TRANSACTIONS; ++i) {
      txs.push_back(chain.spend({blocks[i + 1]}, decoys, RING_SIZE, currency.minimumFee(), to));
    }
    block = chain.next(blocks.back(), txs);
    blob = toBinaryArray(block);
  }

  std::unique_ptr<core> freshCore(size_t ringThreads) {
    CoreSettings settings;
    settings.ringCheckThreads = ringThreads;
    std::unique_ptr<core> c(
        new core(currency, logger, std::unique_ptr<IBlockchainStorage>(new MemoryBlockchainStorage()), settings));
    loadChain(*c, blocks);
    for (const Transaction& tx : txs) {
      tx_verification_context tvc;
      c->handle_incoming_tx(toBinaryArray(tx), tvc, false);
    }
    return c;
  }

  CoreTests::NullLogger logger;
  Currency currency;
  TestChain chain;
  std::vector<Block> blocks;
  std::vector<Transaction> txs;
  Block block;
  BinaryArray blob;
};

// The ring signature checks of the block's transactions, ring members looked up and prepared
// in advance (as the chain keeps them): one after the other, or (with `pool`) across the
// ring-check pool.
double verifyRings(const Setup& setup, RingCheckPool* pool = nullptr) {
  struct Ring {
    Crypto::Hash prefixHash;
    std::vector<Crypto::RingMember> keys;
  };
  std::vector<Ring> rings;
  for (const Transaction& tx : setup.txs) {
    Ring ring;
    ring.prefixHash = getObjectHash(static_cast<const TransactionPrefix&>(tx));
    uint32_t index = 0;
    for (uint32_t offset : boost::get<KeyInput>(tx.inputs[0]).ringOffsets) {
      index += offset;
      ring.keys.emplace_back();
      Crypto::prepare_ring_member(TestChain::outputKey(setup.blocks[index]), ring.keys.back());
    }
    rings.push_back(std::move(ring));
  }
  if (pool != nullptr) {
    std::vector<RingCheck> checks;
    for (size_t i = 0; i < setup.txs.size(); ++i) {
      std::vector<const Crypto::RingMember*> members;
      for (const auto& key : rings[i].keys) {
        members.push_back(&key);
      }
      checks.emplace_back(rings[i].prefixHash, boost::get<KeyInput>(setup.txs[i].inputs[0]).spentKeyImage,
                          members.data(), members.size(), setup.txs[i].signatures[0].data());
    }
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(pool->run(checks));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < setup.txs.size(); ++i) {
    std::vector<const Crypto::RingMember*> members;
    for (const auto& key : rings[i].keys) {
      members.push_back(&key);
    }
    const bool ok = Crypto::check_ring_signature(
        rings[i].prefixHash, boost::get<KeyInput>(setup.txs[i].inputs[0]).spentKeyImage, members.data(),
        members.size(), setup.txs[i].signatures[0].data());
    benchmark::DoNotOptimize(ok);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_AcceptBlockOf20TransactionsWithRingsOf10(benchmark::State& state) {
  Setup setup;
  double acceptTotal = 0;
  double ringTotal = 0;
  double poolTotal = 0;
  RingCheckPool pool(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::unique_ptr<core> c = setup.freshCore(static_cast<size_t>(state.range(0)));
    block_verification_context bvc;
    const auto start = std::chrono::steady_clock::now();
    c->handle_incoming_block_blob(setup.blob, bvc, false, false);
    const double accept = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!bvc.addedToMainChain) {
      state.SkipWithError("the block was not accepted");
      return;
    }
    state.SetIterationTime(accept);
    acceptTotal += accept;
    ringTotal += verifyRings(setup);
    poolTotal += verifyRings(setup, &pool);
  }
  state.counters["pool_checks_ms"] = 1000 * poolTotal / static_cast<double>(state.iterations());
  state.counters["ring_checks_ms"] = 1000 * ringTotal / static_cast<double>(state.iterations());
  state.counters["accept_ms"] = 1000 * acceptTotal / static_cast<double>(state.iterations());
  state.counters["ratio"] = acceptTotal / ringTotal;
  const double threads = static_cast<double>(RingCheckPool::defaultThreads());
  state.counters["threads"] = threads;
  state.counters["goal_ms"] = 1.5 * 1000 * ringTotal / static_cast<double>(state.iterations()) / threads;
}
// Argument: ring-check threads (1: serial under the lock; 0: one per CPU it may run on).
BENCHMARK(BM_AcceptBlockOf20TransactionsWithRingsOf10)
    ->ArgName("ring_threads")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A transaction whose one input names `members` copies of output 0 with junk signatures.
BinaryArray junkRing(const Setup& setup, size_t members) {
  Transaction tx = setup.txs[0];
  KeyInput& input = boost::get<KeyInput>(tx.inputs[0]);
  input.ringOffsets.assign(members, 0);
  tx.signatures[0].assign(members, Crypto::Signature{});
  for (size_t i = 0; i < members; ++i) {
    tx.signatures[0][i].data[0] = static_cast<uint8_t>(i);
  }
  return toBinaryArray(tx);
}

// In one run: accepting a normal transaction (ring of 10) into the pool, refusing a junk
// ring of 55,000 members (larger than any block: refused on its size before any ring
// work), and refusing the largest junk ring a block could hold (its ring is checked).
void BM_RefuseOversizedJunkRingAgainstAcceptingANormalTransaction(benchmark::State& state) {
  Setup setup;
  const BinaryArray normal = toBinaryArray(setup.txs[0]);
  const BinaryArray oversized = junkRing(setup, 55000);
  const size_t limit = setup.currency.maxBlockSize(setup.currency.blockGrantedFullRewardZone()) -
                       setup.currency.minerTxBlobReservedSize();
  size_t fitting = 1;
  while (junkRing(setup, fitting * 2).size() <= limit) {
    fitting *= 2;
  }
  for (size_t step = fitting / 2; step > 0; step /= 2) {
    if (junkRing(setup, fitting + step).size() <= limit) {
      fitting += step;
    }
  }
  const BinaryArray largest = junkRing(setup, fitting);
  double acceptTotal = 0;
  double oversizedTotal = 0;
  double largestTotal = 0;
  auto timed = [](core& c, const BinaryArray& blob, tx_verification_context& tvc) {
    const auto start = std::chrono::steady_clock::now();
    c.handle_incoming_tx(blob, tvc, false);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    std::unique_ptr<core> c(new core(setup.currency, setup.logger));
    loadChain(*c, setup.blocks);
    tx_verification_context refusedBig;
    tx_verification_context refusedLargest;
    tx_verification_context accepted;
    const double big = timed(*c, oversized, refusedBig);
    const double fits = timed(*c, largest, refusedLargest);
    const double accept = timed(*c, normal, accepted);
    if (!refusedBig.verificationFailed || !refusedLargest.verificationFailed || !accepted.addedToPool) {
      state.SkipWithError("unexpected verdicts");
      return;
    }
    state.SetIterationTime(big);
    oversizedTotal += big;
    largestTotal += fits;
    acceptTotal += accept;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["oversized_refusal_ms"] = 1000 * oversizedTotal / n;
  state.counters["largest_fitting_refusal_ms"] = 1000 * largestTotal / n;
  state.counters["largest_fitting_members"] = static_cast<double>(fitting);
  state.counters["normal_accept_ms"] = 1000 * acceptTotal / n;
  state.counters["oversized_over_normal"] = oversizedTotal / acceptTotal;
}
// A fixed count: the timed refusal is too short for the library to settle on one.
BENCHMARK(BM_RefuseOversizedJunkRingAgainstAcceptingANormalTransaction)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The largest batch of junk a peer message carries (a frame of at most 100,000,000 bytes,
// each transaction blob under 4,000,000 bytes), handed to a node core as the protocol
// handler does: first to the ring checks ahead, then to the admission one by one. Junk
// rings of about 61,000 members, each far larger than any block: refused unparsed.
// Against it: accepting a normal transaction (ring of 10) into the pool. Also timed: the
// checks ahead alone for a frame full of junk that fits a block (rings of ~600 members
// whose signatures are scalars, so every check runs in full): the verdicts' byte bound
// caps what is checked ahead, the admission checks the rest.
constexpr size_t FRAME_BYTES = 100000000;
constexpr size_t BLOB_BYTES = 4000000;

size_t largestJunkRingWithin(const Setup& setup, size_t bytes) {
  size_t members = 1;
  while (junkRing(setup, members * 2).size() <= bytes) {
    members *= 2;
  }
  for (size_t step = members / 2; step > 0; step /= 2) {
    if (junkRing(setup, members + step).size() <= bytes) {
      members += step;
    }
  }
  return members;
}

// `count` junk rings of `members` members, told apart by their signatures.
std::vector<BinaryArray> junkBatch(const Setup& setup, size_t members, size_t count) {
  std::vector<BinaryArray> batch;
  const BinaryArray one = junkRing(setup, members);
  Transaction tx;
  fromBinaryArray(tx, one);
  for (size_t i = 0; i < count; ++i) {
    tx.signatures[0][0].data[1] = static_cast<uint8_t>(i);
    tx.signatures[0][0].data[2] = static_cast<uint8_t>(i >> 8);
    batch.push_back(toBinaryArray(tx));
  }
  return batch;
}

void BM_RefuseLargestJunkBatchAgainstAcceptingANormalTransaction(benchmark::State& state) {
  Setup setup;
  const BinaryArray normal = toBinaryArray(setup.txs[0]);
  const size_t blobLimit = BLOB_BYTES - 1000;  // room for the blob's framing
  const std::vector<BinaryArray> oversized =
      junkBatch(setup, largestJunkRingWithin(setup, blobLimit), FRAME_BYTES / BLOB_BYTES - 1);
  const size_t txLimit = setup.currency.maxBlockSize(setup.currency.blockGrantedFullRewardZone()) -
                         setup.currency.minerTxBlobReservedSize();
  const size_t fittingMembers = largestJunkRingWithin(setup, txLimit);
  const std::vector<BinaryArray> fitting =
      junkBatch(setup, fittingMembers, FRAME_BYTES / (junkRing(setup, fittingMembers).size() + 16));
  double refuseTotal = 0;
  double fittingTotal = 0;
  double acceptTotal = 0;
  size_t refusedCount = 0;
  for (auto _ : state) {
    std::unique_ptr<core> c = setup.freshCore(0);
    const auto start = std::chrono::steady_clock::now();
    c->checkTransactionRingsAhead(oversized);
    for (const BinaryArray& blob : oversized) {
      tx_verification_context tvc;
      c->handle_incoming_tx(blob, tvc, false);
      refusedCount += tvc.verificationFailed ? 1 : 0;
    }
    const double refuse = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::unique_ptr<core> d = setup.freshCore(0);
    const auto aheadStart = std::chrono::steady_clock::now();
    d->checkTransactionRingsAhead(fitting);
    const double ahead = std::chrono::duration<double>(std::chrono::steady_clock::now() - aheadStart).count();
    std::unique_ptr<core> e(new core(setup.currency, setup.logger));
    loadChain(*e, setup.blocks);
    tx_verification_context accepted;
    const auto acceptStart = std::chrono::steady_clock::now();
    e->handle_incoming_tx(normal, accepted, false);
    const double accept =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - acceptStart).count();
    if (!accepted.addedToPool) {
      state.SkipWithError("the normal transaction was not accepted");
      return;
    }
    state.SetIterationTime(refuse);
    refuseTotal += refuse;
    fittingTotal += ahead;
    acceptTotal += accept;
  }
  const double n = static_cast<double>(state.iterations());
  if (refusedCount != oversized.size() * state.iterations()) {
    state.SkipWithError("a junk transaction was not refused");
    return;
  }
  state.counters["batch_transactions"] = static_cast<double>(oversized.size());
  state.counters["batch_members_each"] = static_cast<double>(largestJunkRingWithin(setup, blobLimit));
  state.counters["batch_refusal_ms"] = 1000 * refuseTotal / n;
  state.counters["normal_accept_ms"] = 1000 * acceptTotal / n;
  state.counters["batch_over_normal"] = refuseTotal / acceptTotal;
  state.counters["fitting_batch_transactions"] = static_cast<double>(fitting.size());
  state.counters["fitting_batch_members_each"] = static_cast<double>(fittingMembers);
  state.counters["fitting_batch_ahead_ms"] = 1000 * fittingTotal / n;
}
BENCHMARK(BM_RefuseLargestJunkBatchAgainstAcceptingANormalTransaction)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Junk the core has judged already, sent again: as many one-member junk rings, all with the
// same key image, as the kept verdicts hold (their byte bound), in one peer message, handed
// in as the protocol handler does (checks ahead, then the admission one by one). Timed: the
// checks ahead of the second sending, and the longest a height query on another thread
// waited for the core's lock meanwhile (the goal: under 50 ms).
void BM_ResentKnownJunkAtTheVerdictCap(benchmark::State& state) {
  Setup setup;
  const size_t count = RingCheckVerdicts::kByteCapacity / RingCheckVerdicts::keptBytes(1);
  const std::vector<BinaryArray> junk = junkBatch(setup, 1, count);
  size_t messageBytes = 0;
  for (const BinaryArray& blob : junk) {
    messageBytes += blob.size();
  }
  double aheadTotal = 0;
  double admissionTotal = 0;
  double longestWait = 0;
  size_t kept = 0;
  for (auto _ : state) {
    std::unique_ptr<core> c = setup.freshCore(0);
    auto send = [&] {
      c->checkTransactionRingsAhead(junk);
      for (const BinaryArray& blob : junk) {
        tx_verification_context tvc;
        c->handle_incoming_tx(blob, tvc, false);
        if (!tvc.verificationFailed) {
          return false;
        }
      }
      return true;
    };
    if (!send()) {
      state.SkipWithError("a junk transaction was not refused");
      return;
    }
    kept = c->ringVerdictsKept();
    std::atomic<bool> stop(false);
    std::atomic<bool> probing(false);
    double waited = 0;
    std::thread prober([&] {
      while (!stop.load()) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(c->get_current_blockchain_height());
        waited = std::max(waited, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        probing.store(true);
      }
    });
    while (!probing.load()) {
      std::this_thread::yield();
    }
    const auto start = std::chrono::steady_clock::now();
    c->checkTransactionRingsAhead(junk);
    const double ahead = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop.store(true);
    prober.join();
    const auto admissionStart = std::chrono::steady_clock::now();
    for (const BinaryArray& blob : junk) {
      tx_verification_context tvc;
      c->handle_incoming_tx(blob, tvc, false);
    }
    const double admission =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - admissionStart).count();
    state.SetIterationTime(ahead);
    aheadTotal += ahead;
    admissionTotal += admission;
    longestWait = std::max(longestWait, waited);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["junk_transactions"] = static_cast<double>(junk.size());
  state.counters["message_bytes"] = static_cast<double>(messageBytes);
  state.counters["verdicts_kept"] = static_cast<double>(kept);
  state.counters["resent_ahead_ms"] = 1000 * aheadTotal / n;
  state.counters["resent_admission_ms"] = 1000 * admissionTotal / n;
  state.counters["longest_lock_wait_ms"] = 1000 * longestWait;
  state.counters["goal_ms"] = 50;
}
BENCHMARK(BM_ResentKnownJunkAtTheVerdictCap)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// The worst junk the node's store rules allow, in every room at once (the store rules are
// those of the node, with difficulty fixed so the bench does not mine; siblings on the main
// chain, each a branch of one block, earn no room beyond the room): a third of the rooms
// filled with empty blocks rooted at the window's edge, a third with empty blocks on the top's
// parent, a third with blocks each carrying a transaction of 5,400 multisignature inputs with
// empty signature lists; every room is also offered blocks whose base transaction carries
// 1,000 empty signature lists. Then one junk room ends, an honest 3-block branch pops the top's
// parent with the junk on it, the next main block cuts the junk at the window's edge, and the
// other rooms end. Counters: `longest_lock_wait_ms`, the longest a height query on another
// thread waited for the core's lock meanwhile (goal `goal_ms`); `held_mib`, the rooms' bytes
// held at the worst, against `bound_mib` (rooms x downloads); `rss_growth_mib`, the process's
// resident memory grown by the junk (goal `rss_goal_mib`, 1.25 x the bound); `base_lists_refused`.
size_t residentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) {
    return 0;
  }
  unsigned long pages = 0;
  unsigned long resident = 0;
  const int read = std::fscanf(f, "%lu %lu", &pages, &resident);
  std::fclose(f);
  return read == 2 ? resident * 4096 : 0;
}

void BM_WorstJunkAgainstTheStore(benchmark::State& state) {
  CoreTests::NullLogger logger;
  const Currency currency = CurrencyBuilder(logger).currency();
  TestChain chain(currency);
  const size_t top = 800;
  std::vector<Block> blocks{chain.first()};
  for (size_t i = 0; i < top; ++i) {
    blocks.push_back(chain.next(blocks.back()));
  }
  chain.setChain(blocks);
  CoreSettings settings = CoreSettings::node();
  settings.fixedDifficulty = true;
  settings.checkTimestamps = false;
  const uint32_t edge = static_cast<uint32_t>(top + 1 - settings.alternativeWindow);  // cut by block top + 2
  const Block edgeJunk = chain.next(blocks[edge]);
  const Block topJunk = chain.next(blocks[top - 1]);
  Transaction multisig;
  multisig.version = TRANSACTION_VERSION_1;
  for (uint32_t i = 0; i < 5400; ++i) {
    MultisignatureInput input;
    input.amount = 1;
    input.outputIndex = i;
    multisig.inputs.push_back(input);
  }
  multisig.signatures.resize(multisig.inputs.size());
  const Block multisigJunk = chain.next(blocks[top - 5], {multisig});
  const std::vector<BinaryArray> multisigBlobs{toBinaryArray(multisig)};
  Block baseLists = chain.next(blocks[top - 5]);
  baseLists.baseTransaction.signatures.resize(1000);
  std::vector<Block> honest{chain.next(blocks[top - 2])};
  honest.push_back(chain.next(honest.back()));
  honest.push_back(chain.next(honest.back()));
  const Block nextMain = chain.next(honest.back());

  double longestWait = 0;
  size_t heldMost = 0;
  size_t kept = 0;
  size_t rssGrowth = 0;
  size_t refused = 0;
  for (auto _ : state) {
    core c(currency, logger, std::unique_ptr<IBlockchainStorage>(new MemoryBlockchainStorage()), settings);
    loadChain(c, blocks);
    const size_t rssBefore = residentBytes();
    uint32_t nonce = 0;
    refused = 0;
    for (uint64_t download = 1; download <= settings.downloadCount; ++download) {
      Block junk = download % 3 == 1 ? edgeJunk : download % 3 == 2 ? topJunk : multisigJunk;
      const std::vector<BinaryArray> txs = download % 3 == 0 ? multisigBlobs : std::vector<BinaryArray>();
      for (bool full = false; !full;) {
        junk.nonce = ++nonce;
        block_verification_context bvc;
        c.handleDownloadedBlock(toBinaryArray(junk), txs, bvc, download);
        full = bvc.notKept || bvc.verificationFailed;
        kept += full ? 0 : 1;
      }
      for (uint32_t i = 0; i < 100; ++i) {
        baseLists.nonce = ++nonce;
        block_verification_context bvc;
        c.handleDownloadedBlock(toBinaryArray(baseLists), {}, bvc, download);
        refused += bvc.verificationFailed ? 1 : 0;
      }
    }
    size_t held = 0;
    for (uint64_t download = 1; download <= settings.downloadCount; ++download) {
      held += c.downloadBytes(download);
    }
    heldMost = std::max(heldMost, held);
    rssGrowth = std::max(rssGrowth, residentBytes() - std::min(residentBytes(), rssBefore));

    std::atomic<bool> stop(false);
    std::atomic<bool> probing(false);
    double waited = 0;
    std::thread prober([&] {
      while (!stop.load()) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(c.get_current_blockchain_height());
        waited = std::max(waited, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        probing.store(true);
      }
    });
    while (!probing.load()) {
      std::this_thread::yield();
    }
    const auto start = std::chrono::steady_clock::now();
    // One junk download ends (its peer left): the honest one takes its place.
    c.endDownload(3);
    c.endDownload(2);
    for (const Block& b : honest) {
      block_verification_context bvc;
      c.handleDownloadedBlock(toBinaryArray(b), {}, bvc, settings.downloadCount + 2);
    }
    block_verification_context bvc;
    c.handle_incoming_block(nextMain, bvc, false, false);
    for (uint64_t download = 1; download <= settings.downloadCount; ++download) {
      c.endDownload(download);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop.store(true);
    prober.join();
    if (c.get_tail_id() != get_block_hash(nextMain) || c.get_alternative_blocks_count() != 0) {
      state.SkipWithError("the honest branch did not take over, or junk stayed");
      return;
    }
    longestWait = std::max(longestWait, waited);
    state.SetIterationTime(elapsed);
  }
  const double bound = static_cast<double>(settings.downloadRoomBytes * settings.downloadCount) / (1 << 20);
  state.counters["longest_lock_wait_ms"] = 1000 * longestWait;
  state.counters["goal_ms"] = 100;
  state.counters["blocks_kept"] = static_cast<double>(kept / state.iterations());
  state.counters["held_mib"] = static_cast<double>(heldMost) / (1 << 20);
  state.counters["bound_mib"] = bound;
  state.counters["rss_growth_mib"] = static_cast<double>(rssGrowth) / (1 << 20);
  state.counters["rss_goal_mib"] = 1.25 * bound;
  state.counters["base_lists_refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_WorstJunkAgainstTheStore)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A chain split: our side mined 10 small blocks, the other side 11 blocks of 2 MB (a currency
// whose size limit is 2 MB); the other side's branch, handed in as one download, is held
// whole although it passes one room before it is heavier, and takes over. Counters:
// `switched` (1: taken), `held_mib_before_switch`, the download's bytes just before.
void BM_HonestBranchOf2MBBlocksAfterAPartition(benchmark::State& state) {
  CoreTests::NullLogger logger;
  const Currency currency = CurrencyBuilder(logger).blockGrantedFullRewardZone(1000000).currency();
  TestChain chain(currency);
  std::vector<Block> blocks{chain.first()};
  for (size_t i = 0; i < 30; ++i) {
    blocks.push_back(chain.next(blocks.back()));
  }
  chain.setChain(blocks);
  std::vector<Block> branch{blocks[20]};
  for (size_t i = 0; i < 11; ++i) {
    branch.push_back(chain.next(branch.back(), {}, 1, 0, 2000000));
  }
  std::vector<BinaryArray> blobs;
  for (size_t i = 1; i < branch.size(); ++i) {
    blobs.push_back(toBinaryArray(branch[i]));
  }
  CoreSettings settings = CoreSettings::node();
  settings.fixedDifficulty = true;
  settings.checkTimestamps = false;
  size_t switched = 0;
  size_t heldBefore = 0;
  for (auto _ : state) {
    core c(currency, logger, std::unique_ptr<IBlockchainStorage>(new MemoryBlockchainStorage()), settings);
    loadChain(c, blocks);
    const auto start = std::chrono::steady_clock::now();
    for (const BinaryArray& blob : blobs) {
      heldBefore = std::max(heldBefore, c.downloadBytes(1));
      block_verification_context bvc;
      c.handleDownloadedBlock(blob, {}, bvc, 1);
      if (bvc.notKept || bvc.verificationFailed) {
        break;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    switched = c.get_tail_id() == get_block_hash(branch.back()) ? 1 : 0;
  }
  state.counters["switched"] = static_cast<double>(switched);
  state.counters["held_mib_before_switch"] = static_cast<double>(heldBefore) / (1 << 20);
}
BENCHMARK(BM_HonestBranchOf2MBBlocksAfterAPartition)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A heavier branch forking 500 below the top of a 1,000-block chain kept in files, its first
// block carrying a transaction with a spoiled ring signature, offered again and again to the
// replay core (which tries the switch each time): the time the switch-making block holds the
// core, and what reaches the storage per failed switch (`storage_writes`: pushes and pops of
// the block files).
void BM_FailedSwitch500BelowTheTop(benchmark::State& state) {
  CoreTests::NullLogger logger;
  const Currency currency = CurrencyBuilder(logger).currency();
  TestChain chain(currency);
  std::vector<Block> blocks{chain.first()};
  for (size_t i = 0; i < 1000; ++i) {
    blocks.push_back(chain.next(blocks.back()));
  }
  chain.setChain(blocks);
  AccountBase to;
  to.generate();
  Transaction broken = chain.spend({blocks[1]}, blocks, 3, currency.minimumFee(), to);
  broken.signatures[0][1].data[3] ^= 1;
  std::vector<Block> branch{chain.next(blocks[500], {broken})};
  while (branch.size() < 501) {
    branch.push_back(chain.next(branch.back()));
  }
  struct CountingFiles : FileBlockchainStorage {
    void push(BlockEntry&& entry) override {
      ++writes;
      FileBlockchainStorage::push(std::move(entry));
    }
    void pop() override {
      ++writes;
      FileBlockchainStorage::pop();
    }
    size_t writes = 0;
  };
  char pattern[] = "/tmp/quorvel-switch-bench-XXXXXX";
  const std::string directory = ::mkdtemp(pattern);
  CountingFiles* storage = new CountingFiles();
  storage->open(directory, "");
  core c(currency, logger, std::unique_ptr<IBlockchainStorage>(storage), CoreSettings());
  loadChain(c, blocks);
  const std::vector<BinaryArray> carried{toBinaryArray(broken)};
  const size_t writesBefore = storage->writes;
  size_t switches = 0;
  for (auto _ : state) {
    for (size_t i = 0; i + 1 < branch.size(); ++i) {
      block_verification_context bvc;
      c.handleIncomingBlockWithTransactions(toBinaryArray(branch[i]), i == 0 ? carried : std::vector<BinaryArray>{},
                                            bvc, false);
    }
    block_verification_context bvc;
    const auto start = std::chrono::steady_clock::now();
    c.handle_incoming_block(branch.back(), bvc, false, false);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ++switches;
  }
  const size_t writes = storage->writes - writesBefore;
  state.counters["storage_writes"] = static_cast<double>(writes) / static_cast<double>(switches);
  state.counters["height"] = c.get_current_blockchain_height();
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}
BENCHMARK(BM_FailedSwitch500BelowTheTop)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
