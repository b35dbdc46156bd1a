#pragma once

// What the fuzz targets of the node and the wallets share: a random source that repeats,
// a reader of length-framed operations, and a small real chain (blocks and transactions that
// a node core accepts) that is the same in every process.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "chain/Account.h"
#include "chain/Currency.h"
#include "core/Core.h"
#include "logging/ILogger.h"

namespace FuzzSupport {

// Replaces libsodium's random source with a keyed stream that starts again at `seed`: every
// key, nonce and ring signature drawn afterwards is the same in every process. Call before
// anything draws (the first call installs it).
void resetRandom(uint64_t seed);

// Prints the reason and aborts, so libFuzzer keeps the input that broke a contract.
[[noreturn]] void fail(const std::string& why);

class NullLogger : public Logging::ILogger {
public:
  void operator()(const std::string&, Logging::Level, boost::posix_time::ptime, const std::string&) override {}
};

// Reads an input as records {u8 tag, u16 length (LE), bytes}; a short tail is read as far as
// it goes, so every input means something.
class Reader {
public:
  Reader(const uint8_t* data, size_t size) : data(data), size(size) {}
  bool empty() const { return pos >= size; }
  size_t remaining() const { return size - pos; }
  uint8_t byte() { return pos < size ? data[pos++] : 0; }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
      v |= uint64_t(byte()) << (8 * i);
    }
    return v;
  }
  std::vector<uint8_t> bytes(size_t n) {
    n = n < remaining() ? n : remaining();
    std::vector<uint8_t> out(data + pos, data + pos + n);
    pos += n;
    return out;
  }
  std::vector<uint8_t> rest() { return bytes(remaining()); }
  // One framed record; false at the end of the input.
  bool record(uint8_t& tag, std::vector<uint8_t>& body) {
    if (empty()) {
      return false;
    }
    tag = byte();
    size_t n = byte();
    n |= size_t(byte()) << 8;
    body = bytes(n);
    return true;
  }

private:
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
};

// Writes records in the Reader's framing (the seed generator).
inline void putRecord(std::vector<uint8_t>& out, uint8_t tag, const std::vector<uint8_t>& body) {
  size_t n = body.size() > 0xffff ? 0xffff : body.size();
  out.push_back(tag);
  out.push_back(static_cast<uint8_t>(n));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.insert(out.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
}
inline void putRecord(std::vector<uint8_t>& out, uint8_t tag, const std::string& body) {
  putRecord(out, tag, std::vector<uint8_t>(body.begin(), body.end()));
}

// A chain made once per process right after resetRandom(1): its first block, `main` blocks on
// it (heights 1..main.size()), the base outputs of the oldest ones unlocked by the newest,
// and beyond the chain: transactions spending them, a block listing one of them, a block
// beside the top (an alternative) and a block on it (a switch), and a branch of three blocks
// as heavy as the chain at its third (the second listing spends[1]) with a fourth that makes
// it heavier.
struct Chain {
  explicit Chain(const Quorvel::Currency& currency) : currency(currency) {}

  Quorvel::Currency currency;
  Quorvel::AccountBase miner;
  Quorvel::AccountBase receiver;
  std::vector<Quorvel::Block> blocks;           // first block, then the main chain
  std::vector<Quorvel::Transaction> spends;     // valid on top of `blocks`, pairwise disjoint
  Quorvel::Block nextWithSpend;                 // on the top, listing spends[0]
  Quorvel::Block alternative;                   // on the top's parent
  Quorvel::Block alternativeChild;              // on `alternative`: makes its branch heavier
  std::vector<Quorvel::Block> siblings;         // more blocks like `alternative`, other nonces
  Quorvel::Block deepAlternative;               // on the block 3 below the top: leaves the window next block
  std::vector<Quorvel::Block> lighterBranch;    // deepAlternative and two blocks on it, then the heavier fourth

  // A core holding `blocks` (fixed difficulty unless `real`: then difficulty and timestamps
  // are checked). Alternatives by the node's rule (kept only when heavier or for a download)
  // unless `replayAlternatives`; either way with bounds small enough for an input to reach:
  // kFuzzWindow heights, rooms of kFuzzRoom bytes, kFuzzDownloads downloads. Aborts when the
  // chain is refused: the targets rest on it.
  static constexpr uint32_t kFuzzWindow = 3;
  static constexpr size_t kFuzzRoom = 4000;  // three small blocks and their records
  static constexpr uint32_t kFuzzDownloads = 2;
  std::unique_ptr<Quorvel::core> makeCore(Logging::ILogger& logger, bool real,
                                          bool replayAlternatives = false) const;
  static const Chain& get();
};

// The core's own next block (mined to its difficulty when `real`) must join its main chain.
void acceptsOwnTemplate(Quorvel::core& c, const Quorvel::AccountPublicAddress& miner, bool real);

// Aborts when the core's main chain or alternatives' store breaks an invariant (core::checkStore).
void checkStore(Quorvel::core& c);

std::vector<uint8_t> toBytes(const std::string& s);
std::string toString(const std::vector<uint8_t>& v);

}  // namespace FuzzSupport
