/*
 * Checks the difficulty test, the proof-of-work hash adapters, the memory-mapped scratchpad
 * context and key pair generation. The CheckHash cases build 256-bit little-endian values with
 * small helpers and place them around the limit hash * difficulty < 2^256, where one unit decides
 * the verdict. Exact 128-bit arithmetic written here supplies the expected answers, so check_hash
 * is not compared with itself. The context cases ask the kernel about the mapping, and one caps
 * the address space in a child process so the limit never reaches the other tests.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "Hashing/Difficulty.h"
#include "Hashing/HashExtra.h"
#include "Hashing/KeyPairGeneration.h"
#include "Hashing/SlowHashContext.h"
#include "crypto/Blake256.h"
#include "crypto/Groestl.h"
#include "crypto/Jh.h"
#include "crypto/crypto.h"

using Quorvel::check_hash;

namespace {

Crypto::Hash filled(uint8_t byte) {
  Crypto::Hash h;
  std::memset(h.data, byte, sizeof(h.data));
  return h;
}

// (2^256 - 1) / d, little-endian, by long division in base 2^32.
Crypto::Hash maxQuotient(uint64_t d) {
  // words[0] is the least significant word, and the division starts at words[7] so each remainder
  // feeds the next lower word. Since r < d, each quotient digit fits in 32 bits and t stays below
  // 2^96. For d = 2 the top word is 0x7fffffff with remainder 1 and the others are 0xffffffff,
  // which is 2^255 - 1. d must not be zero.
  uint32_t words[8];
  unsigned __int128 r = 0;
  for (int j = 7; j >= 0; --j) {
    unsigned __int128 t = (r << 32) | 0xffffffffu;
    words[j] = static_cast<uint32_t>(t / d);
    r = t % d;
  }
  Crypto::Hash h;
  for (int j = 0; j < 8; ++j) {
    for (int b = 0; b < 4; ++b) h.data[4 * j + b] = static_cast<uint8_t>(words[j] >> (8 * b));
  }
  return h;
}

// Adds one to the little-endian value: the carry moves to the next byte only while a byte wraps to
// zero. All 0xff bytes wrap round to zero.
void increment(Crypto::Hash& h) {
  for (int j = 0; j < 32 && ++h.data[j] == 0; ++j) {
  }
}

}  // namespace

TEST(CheckHash, repeatedByteHashesMeetExactlyTheSmallDifficulties) {
  for (int i = 1; i < 256; ++i) {
    // A hash of repeated byte i equals i * (2^256 - 1) / 255, so it meets d exactly while i * d <=
    // 255. For i = 100 the quotient is 2: difficulty 2 passes and 3 fails. 1000 is above every
    // quotient and must fail for each i.
    for (uint64_t d : {uint64_t(1), uint64_t(255 / i), uint64_t(255 / i + 1), uint64_t(1000)}) {
      EXPECT_EQ(d <= uint64_t(255 / i), check_hash(filled(static_cast<uint8_t>(i)), d)) << i << " " << d;
    }
  }
  // A zero hash makes the product zero, so even the largest difficulty is met.
  for (uint64_t d : {uint64_t(0), uint64_t(1), uint64_t(12345), ~uint64_t(0)}) {
    EXPECT_TRUE(check_hash(filled(0), d));
  }
}

TEST(CheckHash, boundaryQuotientMeetsAndItsSuccessorFails) {
  // Includes difficulties far beyond 2^56, where the target program cannot probe.
  for (uint64_t d : {uint64_t(2), uint64_t(3), uint64_t(255), uint64_t(256), uint64_t(1000003),
                     uint64_t(0x00FFFFFFFFFFFFFF), uint64_t(0x0100000000000000), uint64_t(0x8000000000000001),
                     uint64_t(0xFFFFFFFFFFFFFFFF), uint64_t(0xFF91E7FB54259AD3)}) {
    // q * d is at most 2^256 - 1, while (q + 1) * d is at least 2^256, so a single increment has
    // to turn the verdict.
    Crypto::Hash q = maxQuotient(d);
    EXPECT_TRUE(check_hash(q, d)) << d;
    increment(q);
    EXPECT_FALSE(check_hash(q, d)) << d;
  }
}

TEST(CheckHash, topWordAndExtremeCases) {
  Crypto::Hash h{};
  h.data[31] = 0x80;  // w3 = 2^63
  EXPECT_FALSE(check_hash(h, 2));
  EXPECT_TRUE(check_hash(h, 1));
  Crypto::Hash all = filled(0xff);
  // Difficulty 0 also gives a zero product, so the largest hash passes.
  EXPECT_TRUE(check_hash(all, 0));
  EXPECT_TRUE(check_hash(all, 1));
  EXPECT_FALSE(check_hash(all, 2));
  // A carry that only arrives from the lowest word: (2^192 - 1 + 2^192 * k) style values.
  Crypto::Hash carry = filled(0xff);
  carry.data[31] = 0x7f;  // 2^255 - 1 meets 2, 2^255 does not
  EXPECT_TRUE(check_hash(carry, 2));
  increment(carry);
  EXPECT_FALSE(check_hash(carry, 2));
}

TEST(CheckHash, agreesWithExactProductOnRandomValues) {
  // Exact: the carry out of the 320-bit product hash * difficulty.
  auto exact = [](const Crypto::Hash& h, uint64_t d) {
    // carry holds the part of the product above the words already handled. A word times d plus a
    // 64-bit carry is at most 2^128 - 2^64, so the sum cannot overflow.
    unsigned __int128 carry = 0;
    for (int w = 0; w < 4; ++w) {
      uint64_t word = 0;
      for (int b = 7; b >= 0; --b) word = (word << 8) | h.data[8 * w + b];
      carry = (static_cast<unsigned __int128>(word) * d + carry) >> 64;
    }
    return carry == 0;
  };
  int met = 0;
  for (int i = 0; i < 20000; ++i) {
    Crypto::Hash h = Crypto::rand<Crypto::Hash>();
    uint64_t d = Crypto::rand<uint64_t>();
    // Spread both over all magnitudes, so that both answers are common.
    int hashShift = i % 256, difficultyShift = (i / 256) % 64;
    // Clears whole bytes from the top; a rest below 8 is ignored. For hashShift = 20, bytes 31 and
    // 30 are cleared and the remaining 4 changes nothing.
    for (int b = 31; b >= 0 && hashShift >= 8; --b, hashShift -= 8) h.data[b] = 0;
    d >>= difficultyShift;
    EXPECT_EQ(exact(h, d), check_hash(h, d)) << i;
    met += exact(h, d) ? 1 : 0;
  }
  // Guards the test itself: if nearly all pairs gave one answer, agreement would say little about
  // the other.
  EXPECT_GT(met, 2000);
  EXPECT_LT(met, 18000);
}

TEST(HashExtra, adaptersMatchTheHashes) {
  const std::string data = "proof-of-work adapters";
  char viaAdapter[32];
  uint8_t direct[32];

  hash_extra_jh(data.data(), data.size(), viaAdapter);
  Crypto::jh256(data.data(), data.size(), direct);
  EXPECT_EQ(0, std::memcmp(viaAdapter, direct, 32));

  hash_extra_blake(data.data(), data.size(), viaAdapter);
  Crypto::blake256_hash(direct, data.data(), data.size());
  EXPECT_EQ(0, std::memcmp(viaAdapter, direct, 32));

  hash_extra_groestl(data.data(), data.size(), viaAdapter);
  // Groestl takes its length in bits, unlike the other two direct calls, hence the factor 8.
  Crypto::groestl(data.data(), data.size() * 8, direct);
  EXPECT_EQ(0, std::memcmp(viaAdapter, direct, 32));

  // Known answers through the adapters.
  hash_extra_jh("", 0, viaAdapter);
  EXPECT_EQ(0x46, static_cast<uint8_t>(viaAdapter[0]));
  EXPECT_EQ(0x34, static_cast<uint8_t>(viaAdapter[31]));
  hash_extra_blake("", 0, viaAdapter);
  EXPECT_EQ(0x71, static_cast<uint8_t>(viaAdapter[0]));
  EXPECT_EQ(0x7a, static_cast<uint8_t>(viaAdapter[31]));
  hash_extra_groestl("abc", 3, viaAdapter);
  // The buffer is plain char, which may be signed; without the cast 0xf3 could compare as -13.
  EXPECT_EQ(0xf3, static_cast<uint8_t>(viaAdapter[0]));
  EXPECT_EQ(0xd2, static_cast<uint8_t>(viaAdapter[31]));
}

TEST(SlowHashContext, scratchpadIsWritableAndReleasedOnDestruction) {
  // Declared outside the block so that the address survives the context. After the block it is
  // only handed to mincore and not dereferenced.
  uint8_t* address;
  {
    Crypto::qv_context context;
    address = context.scratchpad();
    ASSERT_NE(nullptr, address);
    // Writing the full size shows that the whole range is mapped and writable, not just its first
    // page.
    std::memset(address, 0xa5, Crypto::qv_context::SCRATCHPAD_SIZE);
    EXPECT_EQ(0xa5, address[Crypto::qv_context::SCRATCHPAD_SIZE - 1]);
    unsigned char resident[1];
    EXPECT_EQ(0, mincore(address, 4096, resident));
  }
  // mincore refuses ranges that are no longer mapped.
  unsigned char resident[1];
  // Cleared so that an error left by earlier calls cannot satisfy the ENOMEM check.
  errno = 0;
  EXPECT_EQ(-1, mincore(address, 4096, resident));
  EXPECT_EQ(ENOMEM, errno);
  static_assert(!std::is_copy_constructible<Crypto::qv_context>::value, "contexts own their mapping");
  static_assert(!std::is_copy_assignable<Crypto::qv_context>::value, "contexts own their mapping");
  // 2101248 is 2 MiB plus 4096 bytes.
  EXPECT_EQ(2101248u, Crypto::qv_context::SCRATCHPAD_SIZE);
}

TEST(SlowHashContext, refusedMappingThrowsBadAlloc) {
#if defined(QUORVEL_ASAN) || defined(QUORVEL_TSAN)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit below allows";
#else
  // In a child process, cap the address space at its current size plus 1 MiB,
  // less than one scratchpad.
  EXPECT_EXIT(
      {
        unsigned long pages = 0;
        FILE* f = fopen("/proc/self/statm", "r");
        if (f == nullptr || fscanf(f, "%lu", &pages) != 1) _exit(3);
        fclose(f);
        rlimit limit;
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = pages * 4096 + 1024 * 1024;
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);
        try {
          Crypto::qv_context context;
          // Reached only if the mapping was granted. Codes 1, 3 and 4 separate that from a failed
          // setup, and only 0 passes.
          _exit(1);
        } catch (const std::bad_alloc&) {
          _exit(0);
        }
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

TEST(KeyPairGeneration, freshValidPairEveryCall) {
  Quorvel::KeyPair a = Quorvel::generateKeyPair();
  Quorvel::KeyPair b = Quorvel::generateKeyPair();
  EXPECT_NE(a.publicKey, b.publicKey);
  EXPECT_NE(a.secretKey, b.secretKey);
  Crypto::PublicKey derived;
  // Recomputing the public key from the secret ties the two halves together; inequality between
  // calls alone would not.
  ASSERT_TRUE(Crypto::secret_key_to_public_key(a.secretKey, derived));
  EXPECT_EQ(a.publicKey, derived);
}
