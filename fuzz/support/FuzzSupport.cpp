/*
 * Replaces libsodium's random source with a repeatable one, builds a small chain from it, and
 * hands out cores that hold this chain. buildChain rewinds the source to seed 1 and then draws
 * keys, transactions and blocks in a fixed order, so moving one of its statements can change the
 * bytes of what follows. makeCore replays the stored blocks into a new core; acceptsOwnTemplate
 * and checkStore then probe a core, and a broken expectation ends in fail.
 */
#include "FuzzSupport.h"

#include <sodium.h>

#include <atomic>
#include <cstring>

#include "Hashing/Difficulty.h"
#include "chain-records/ChainRecordHashing.h"
#include "core/CoreTestChain.h"

namespace FuzzSupport {
namespace {

std::atomic<uint64_t> randomSeed{0};
std::atomic<uint64_t> randomCounter{0};

const char* randomName() { return "fuzz-fixed"; }

// Bytes 0..7 of the stream's seed hold the current seed, 8..15 the call number, the rest zero. The
// counter moves once per call, not per byte, so splitting one draw into two shifts the later ones.
void randomBuf(void* out, size_t n) {
  unsigned char seed[randombytes_SEEDBYTES] = {};
  const uint64_t s = randomSeed.load();
  const uint64_t c = randomCounter.fetch_add(1);
  std::memcpy(seed, &s, sizeof(s));
  std::memcpy(seed + sizeof(s), &c, sizeof(c));
  randombytes_buf_deterministic(out, n, seed);
}

uint32_t randomU32() {
  uint32_t v;
  randomBuf(&v, sizeof(v));
  return v;
}

void randomStir() {}

uint32_t randomUniform(const uint32_t upper) {
  if (upper < 2) {
    return 0;
  }
  // This is 2^32 mod upper. With upper = 10 it is 6: draws 0..5 are repeated, and the 4294967290
  // values left divide evenly by 10. A repeated draw advances the counter too.
  const uint32_t min = (1U + ~upper) % upper;
  for (;;) {
    const uint32_t r = randomU32();
    if (r >= min) {
      return r % upper;
    }
  }
}

int randomClose() { return 0; }

randombytes_implementation fixedRandom = {randomName, randomU32, randomStir, randomUniform, randomBuf,
                                          randomClose};

NullLogger chainLogger;

}  // namespace

void resetRandom(uint64_t seed) {
  static const bool installed = [] {
    // Must come before sodium_init, which already stirs the random source in use. sodium_init
    // returns 1 when it ran before, hence the test for >= 0.
    randombytes_set_implementation(&fixedRandom);
    return sodium_init() >= 0;
  }();
  if (!installed) {
    fail("libsodium did not start");
  }
  randomSeed = seed;
  randomCounter = 0;
}

void fail(const std::string& why) {
  std::fprintf(stderr, "FUZZ CONTRACT BROKEN: %s\n", why.c_str());
  std::fflush(stderr);
  // An abort cannot be swallowed by a catch block on the way up, as an exception could.
  std::abort();
}

std::vector<uint8_t> toBytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::string toString(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

namespace {

Chain* buildChain() {
  using namespace Quorvel;
  resetRandom(1);
  Chain* chain = new Chain(CurrencyBuilder(chainLogger).currency());
  const Currency& currency = chain->currency;
  CoreTests::TestChain builder(currency);
  chain->miner = builder.miner();
  chain->receiver.generate();
  // The upgrade height itself still gets version 1; the block after it is the first with version
  // 2.
  auto major = [&](uint32_t height) -> uint8_t { return currency.upgradeHeight() < height ? 2 : 1; };
  chain->blocks.push_back(builder.first());
  builder.setChain(chain->blocks);
  // With an unlock window of 10 this gives heights 1..13, so blocks 1 and 2, whose outputs are
  // spent below, lie 12 and 11 under the top, and `next` is 14.
  const size_t mainBlocks = currency.minedMoneyUnlockWindow() + 3;
  for (size_t h = 1; h <= mainBlocks; ++h) {
    chain->blocks.push_back(builder.next(chain->blocks.back(), {}, major(static_cast<uint32_t>(h))));
    builder.setChain(chain->blocks);
  }
  const uint32_t next = static_cast<uint32_t>(chain->blocks.size());
  chain->spends.push_back(builder.spend({chain->blocks[1]}, chain->blocks, 1, currency.minimumFee(), chain->receiver));
  chain->spends.push_back(builder.spend({chain->blocks[2]}, chain->blocks, 3, currency.minimumFee() * 2,
                                        chain->receiver));
  chain->nextWithSpend = builder.next(chain->blocks.back(), {chain->spends[0]}, major(next));
  // The parent is one below the top, so this block shares the top's height: 13 in the example,
  // with its child at 14.
  chain->alternative = builder.next(chain->blocks[chain->blocks.size() - 2], {}, major(next - 1));
  chain->alternativeChild = builder.next(chain->alternative, {}, major(next));
  for (uint32_t nonce = 1; nonce <= 6; ++nonce) {
    chain->siblings.push_back(chain->alternative);
    chain->siblings.back().nonce = nonce;
  }
  chain->deepAlternative = builder.next(chain->blocks[chain->blocks.size() - 4], {}, major(next - 3));
  // The random stream after the chain stays as it was without these blocks, so that the
  // objects other targets' seeds make from it do not change.
  const uint64_t counter = randomCounter.load();
  // In the example the branch runs over heights 11..14 against a top of 13. New blocks that must
  // not shift the later stream belong between the load and the store of the counter.
  chain->lighterBranch.push_back(chain->deepAlternative);
  chain->lighterBranch.push_back(builder.next(chain->lighterBranch.back(), {chain->spends[1]}, major(next - 2)));
  chain->lighterBranch.push_back(builder.next(chain->lighterBranch.back(), {}, major(next - 1)));
  chain->lighterBranch.push_back(builder.next(chain->lighterBranch.back(), {}, major(next)));
  randomCounter.store(counter);
  return chain;
}

}  // namespace

const Chain& Chain::get() {
  // The first call rewinds the random source to seed 1, so make it before seeding for an input;
  // otherwise that input would go on from where the chain's draws stopped.
  static const Chain* chain = buildChain();
  return *chain;
}

std::unique_ptr<Quorvel::core> Chain::makeCore(Logging::ILogger& logger, bool real, bool replayAlternatives) const {
  using namespace Quorvel;
  CoreSettings settings;
  settings.fixedDifficulty = !real;
  settings.checkTimestamps = real;
  settings.alternativeWindow = kFuzzWindow;
  settings.alternativesOnlyForDownloads = !replayAlternatives;
  settings.downloadRoomBytes = kFuzzRoom;
  settings.downloadCount = kFuzzDownloads;
  auto c = std::make_unique<core>(currency, logger, std::make_unique<MemoryBlockchainStorage>(), settings);
  if (!c->initWithFirstBlock(blocks[0])) {
    fail("the first block was refused");
  }
  for (size_t i = 1; i < blocks.size(); ++i) {
    // A new context per block keeps an earlier block's flag from passing for this one's.
    block_verification_context bvc;
    c->handle_incoming_block_blob(toBinaryArray(blocks[i]), bvc, false, false);
    if (!bvc.addedToMainChain) {
      fail("block " + std::to_string(i) + " of the fuzz chain was refused");
    }
  }
  return c;
}

void acceptsOwnTemplate(Quorvel::core& c, const Quorvel::AccountPublicAddress& miner, bool real) {
  using namespace Quorvel;
  Block b;
  uint64_t difficulty = 0;
  uint32_t height = 0;
  if (!c.get_block_template(b, miner, difficulty, height, {})) {
    fail("no block template");
  }
  if (real) {
    // Difficulty cannot climb far: every block that raised it had to meet it. The bound only
    // keeps a freak input from spinning.
    const uint64_t maxTries = 1u << 22;
    uint64_t tries = 0;
    while (!check_hash(get_block_hash(b), difficulty)) {
      if (++tries == maxTries) {
        // Gives up without a verdict after 4194304 failed hashes: the block is not submitted.
        return;
      }
      ++b.nonce;
    }
  }
  const uint32_t before = c.get_current_blockchain_height();
  // Read before the block goes in, since joining the chain may take transactions out of the pool.
  const size_t pool = c.get_pool_transactions_count();
  block_verification_context bvc;
  c.handle_incoming_block_blob(toBinaryArray(b), bvc, false, false);
  if (!bvc.addedToMainChain || c.get_current_blockchain_height() != before + 1) {
    fail("the core refused its own block template at height " + std::to_string(height) + " (failed " +
         std::to_string(bvc.verificationFailed) + ", pool " + std::to_string(pool) + ")");
  }
}

void checkStore(Quorvel::core& c) {
  const std::string wrong = c.checkStore();
  if (!wrong.empty()) {
    fail("the core's store: " + wrong);
  }
}

}  // namespace FuzzSupport
