// Speed goals of the crypto primitives, each a ratio against libsodium in the
// same run (the *Ratio benchmarks interleave both sides and report "ratio"
// beside its "limit"):
//   - verifying a 100-member ring signature: <= 1.3x the 400 libsodium scalar
//     multiplications it needs (100 fixed-base, 300 variable-base);
//   - ring verification and ring signing: <= 2.5x one Ed25519 signature check
//     (crypto_sign_verify_detached) per member, with the memo of members' points
//     warm (rings repeating members) and, reported beside, cold (fresh members);
//   - ring verification over members prepared when their outputs entered the chain:
//     <= 2.2x per member; the preparation, once per output, <= 1.2x (about what a
//     first-seen member costs over a known one);
//   - key derivation and derive_public_key: <= 1.2x one signature check;
//   - BLAKE-256: <= 4x, JH-256 and Groestl-256: <= 8x BLAKE2b's time on 4 KiB.
// BM_RingVerify100/BM_RingSign100 and their Reference variants give the 100-member
// ring before (the libsodium-only path of crypto-reference) and after.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "crypto-reference/ReferenceOps.h"
#include "crypto/Blake256.h"
#include "crypto/Groestl.h"
#include "crypto/Jh.h"
#include "crypto/KeyPointMemo.h"
#include "crypto/crypto.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Ring {
  std::vector<Crypto::PublicKey> keys;
  std::vector<const Crypto::PublicKey*> pointers;
  std::vector<Crypto::Signature> signatures;
  Crypto::KeyImage image;
  Crypto::Hash hash;
  Crypto::SecretKey secret{};

  explicit Ring(size_t n) : keys(n), pointers(n), signatures(n) {
    for (size_t i = 0; i < n; ++i) {
      Crypto::SecretKey s;
      Crypto::generate_keys(keys[i], s);
      if (i == n / 2) secret = s;
      pointers[i] = &keys[i];
    }
    hash = Crypto::rand<Crypto::Hash>();
    Crypto::generate_key_image(keys[n / 2], secret, image);
    Crypto::generate_ring_signature(hash, image, pointers.data(), n, secret, n / 2, signatures.data());
  }
};

// The multiplications a verification of `ring` needs, done directly with libsodium:
// r*G, c*P, r*Hp(P) and c*I per member (Hp(P) stands in as a fixed subgroup point).
void scalarMultiplications(const Ring& ring, const unsigned char* subgroupPoint) {
  unsigned char out[32];
  for (size_t i = 0; i < ring.keys.size(); ++i) {
    const unsigned char* c = ring.signatures[i].data;
    const unsigned char* r = ring.signatures[i].data + 32;
    benchmark::DoNotOptimize(crypto_scalarmult_ed25519_base_noclamp(out, r));
    benchmark::DoNotOptimize(crypto_scalarmult_ed25519_noclamp(out, c, ring.keys[i].data));
    benchmark::DoNotOptimize(crypto_scalarmult_ed25519_noclamp(out, r, subgroupPoint));
    benchmark::DoNotOptimize(crypto_scalarmult_ed25519_noclamp(out, c, ring.image.data));
  }
  benchmark::ClobberMemory();
}

void BM_RingVerify100(benchmark::State& state) {
  Ring ring(100);
  for (auto _ : state) {
    bool ok = Crypto::check_ring_signature(ring.hash, ring.image, ring.pointers.data(), 100,
                                           ring.signatures.data());
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("ring signature does not verify");
  }
}
BENCHMARK(BM_RingVerify100)->Unit(benchmark::kMillisecond);

void BM_SodiumScalarMults400(benchmark::State& state) {
  Ring ring(100);
  Crypto::EllipticCurvePoint hp;
  Crypto::hash_to_ec(ring.keys[0], hp);
  for (auto _ : state) scalarMultiplications(ring, hp.data);
}
BENCHMARK(BM_SodiumScalarMults400)->Unit(benchmark::kMillisecond);

void BM_RingVerify100Ratio(benchmark::State& state) {
  Ring ring(100);
  Crypto::EllipticCurvePoint hp;
  Crypto::hash_to_ec(ring.keys[0], hp);
  Clock::duration verify{}, reference{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(Crypto::check_ring_signature(ring.hash, ring.image, ring.pointers.data(), 100,
                                                          ring.signatures.data()));
    auto t1 = Clock::now();
    scalarMultiplications(ring, hp.data);
    auto t2 = Clock::now();
    verify += t1 - t0;
    reference += t2 - t1;
  }
  state.counters["ratio"] = std::chrono::duration<double>(verify) / std::chrono::duration<double>(reference);
  state.counters["limit"] = 1.3;
}
BENCHMARK(BM_RingVerify100Ratio)->Unit(benchmark::kMillisecond);

// One Ed25519 signature check by libsodium: the unit of the goals below.
struct SignatureCheck {
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
  unsigned char signature[crypto_sign_BYTES];
  unsigned char message[32] = {1, 2, 3};

  SignatureCheck() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(publicKey, secretKey);
    crypto_sign_detached(signature, nullptr, message, sizeof(message), secretKey);
  }
  void run(size_t times) const {
    for (size_t i = 0; i < times; ++i) {
      benchmark::DoNotOptimize(crypto_sign_verify_detached(signature, message, sizeof(message), publicKey));
    }
  }
};

void BM_SignatureCheck(benchmark::State& state) {
  SignatureCheck check;
  for (auto _ : state) check.run(1);
}
BENCHMARK(BM_SignatureCheck)->Unit(benchmark::kMicrosecond);

// This thread's CPU time: on a busy machine wall time also counts other programs'
// slices, which would blur a ratio of two interleaved measurements.
double threadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Interleaves `measured` and `times` signature checks (thread CPU time of each);
// `prepare` runs untimed before each.
template <typename Measured, typename Prepare>
void ratioAgainstSignatureCheck(benchmark::State& state, size_t times, double limit, Measured measured,
                                Prepare prepare) {
  SignatureCheck check;
  double ours = 0, reference = 0;
  for (auto _ : state) {
    prepare();
    double t0 = threadSeconds();
    measured();
    double t1 = threadSeconds();
    check.run(times);
    double t2 = threadSeconds();
    ours += t1 - t0;
    reference += t2 - t1;
  }
  state.counters["ratio"] = ours / reference;
  state.counters["limit"] = limit;
}

void noPreparation() {}

bool verify(const Ring& ring) {
  return Crypto::check_ring_signature(ring.hash, ring.image, ring.pointers.data(), ring.keys.size(),
                                      ring.signatures.data());
}

void sign(Ring& ring) {
  Crypto::generate_ring_signature(ring.hash, ring.image, ring.pointers.data(), ring.keys.size(), ring.secret,
                                  ring.keys.size() / 2, ring.signatures.data());
}

// Before and after: the libsodium-only path, ours with the memo warm (a ring seen
// before) and ours with it empty (every member new).
void BM_RingVerify100Reference(benchmark::State& state) {
  Ring ring(100);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Crypto::Reference::check_ring_signature(
        ring.hash, ring.image, ring.pointers.data(), 100, ring.signatures.data()));
  }
}
BENCHMARK(BM_RingVerify100Reference)->Unit(benchmark::kMillisecond);

void BM_RingVerify100Cold(benchmark::State& state) {
  Ring ring(100);
  for (auto _ : state) {
    state.PauseTiming();
    Crypto::clearKeyPointMemo();
    state.ResumeTiming();
    benchmark::DoNotOptimize(verify(ring));
  }
}
BENCHMARK(BM_RingVerify100Cold)->Unit(benchmark::kMillisecond);

void BM_RingSign100Reference(benchmark::State& state) {
  Ring ring(100);
  for (auto _ : state) {
    Crypto::Reference::generate_ring_signature(ring.hash, ring.image, ring.pointers.data(), 100, ring.secret,
                                               50, ring.signatures.data());
  }
}
BENCHMARK(BM_RingSign100Reference)->Unit(benchmark::kMillisecond);

void BM_RingSign100(benchmark::State& state) {
  Ring ring(100);
  for (auto _ : state) sign(ring);
}
BENCHMARK(BM_RingSign100)->Unit(benchmark::kMillisecond);

void BM_RingSign100Cold(benchmark::State& state) {
  Ring ring(100);
  for (auto _ : state) {
    state.PauseTiming();
    Crypto::clearKeyPointMemo();
    state.ResumeTiming();
    sign(ring);
  }
}
BENCHMARK(BM_RingSign100Cold)->Unit(benchmark::kMillisecond);

// Per member against one signature check: 100 members against 100 checks.
void BM_RingVerifyPerMemberRatio(benchmark::State& state) {
  Ring ring(100);
  ratioAgainstSignatureCheck(
      state, 100, 2.5, [&] { benchmark::DoNotOptimize(verify(ring)); }, noPreparation);
}
BENCHMARK(BM_RingVerifyPerMemberRatio)->Unit(benchmark::kMillisecond);

void BM_RingVerifyPerMemberColdRatio(benchmark::State& state) {
  Ring ring(100);
  ratioAgainstSignatureCheck(
      state, 100, 2.5, [&] { benchmark::DoNotOptimize(verify(ring)); }, Crypto::clearKeyPointMemo);
}
BENCHMARK(BM_RingVerifyPerMemberColdRatio)->Unit(benchmark::kMillisecond);

// Members as a chain keeps them, prepared when their outputs entered it: no member is
// new to a ring check any more (the memo is emptied before each run to show it plays no
// part). The preparation itself, paid once per output, is measured beside.
void BM_RingVerifyPerMemberPreparedRatio(benchmark::State& state) {
  Ring ring(100);
  std::vector<Crypto::RingMember> members(100);
  std::vector<const Crypto::RingMember*> prepared(100);
  for (size_t i = 0; i < 100; ++i) {
    Crypto::prepare_ring_member(ring.keys[i], members[i]);
    prepared[i] = &members[i];
  }
  ratioAgainstSignatureCheck(
      state, 100, 2.2,
      [&] {
        benchmark::DoNotOptimize(Crypto::check_ring_signature(ring.hash, ring.image, prepared.data(), 100,
                                                              ring.signatures.data()));
      },
      Crypto::clearKeyPointMemo);
}
BENCHMARK(BM_RingVerifyPerMemberPreparedRatio)->Unit(benchmark::kMillisecond);

void BM_PrepareRingMemberRatio(benchmark::State& state) {
  Ring ring(100);
  Crypto::RingMember member;
  ratioAgainstSignatureCheck(
      state, 100, 1.2,
      [&] {
        for (const auto& key : ring.keys) {
          Crypto::prepare_ring_member(key, member);
          benchmark::DoNotOptimize(member);
        }
      },
      noPreparation);
}
BENCHMARK(BM_PrepareRingMemberRatio)->Unit(benchmark::kMillisecond);

void BM_RingSignPerMemberRatio(benchmark::State& state) {
  Ring ring(100);
  ratioAgainstSignatureCheck(
      state, 100, 2.5, [&] { sign(ring); }, noPreparation);
}
BENCHMARK(BM_RingSignPerMemberRatio)->Unit(benchmark::kMillisecond);

void BM_RingSignPerMemberColdRatio(benchmark::State& state) {
  Ring ring(100);
  ratioAgainstSignatureCheck(
      state, 100, 2.5, [&] { sign(ring); }, Crypto::clearKeyPointMemo);
}
BENCHMARK(BM_RingSignPerMemberColdRatio)->Unit(benchmark::kMillisecond);

struct Derivation {
  Crypto::PublicKey txKey, spendKey;
  Crypto::SecretKey viewSecret;
  Crypto::KeyDerivation derivation;

  Derivation() {
    Crypto::SecretKey s;
    Crypto::generate_keys(txKey, s);
    Crypto::generate_keys(spendKey, s);
    Crypto::PublicKey v;
    Crypto::generate_keys(v, viewSecret);
    Crypto::generate_key_derivation(txKey, viewSecret, derivation);
  }
};

void BM_KeyDerivation(benchmark::State& state) {
  Derivation d;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Crypto::generate_key_derivation(d.txKey, d.viewSecret, d.derivation));
  }
}
BENCHMARK(BM_KeyDerivation)->Unit(benchmark::kMicrosecond);

void BM_KeyDerivationReference(benchmark::State& state) {
  Derivation d;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Crypto::Reference::generate_key_derivation(d.txKey, d.viewSecret, d.derivation));
  }
}
BENCHMARK(BM_KeyDerivationReference)->Unit(benchmark::kMicrosecond);

void BM_KeyDerivationRatio(benchmark::State& state) {
  Derivation d;
  ratioAgainstSignatureCheck(
      state, 1, 1.2,
      [&] { benchmark::DoNotOptimize(Crypto::generate_key_derivation(d.txKey, d.viewSecret, d.derivation)); },
      noPreparation);
}
BENCHMARK(BM_KeyDerivationRatio)->Unit(benchmark::kMicrosecond);

void BM_DerivePublicKeyRatio(benchmark::State& state) {
  Derivation d;
  Crypto::PublicKey out;
  size_t index = 0;
  ratioAgainstSignatureCheck(
      state, 1, 1.2,
      [&] {
        benchmark::DoNotOptimize(Crypto::derive_public_key(d.derivation, index++ % 16, d.spendKey, out));
      },
      noPreparation);
}
BENCHMARK(BM_DerivePublicKeyRatio)->Unit(benchmark::kMicrosecond);

constexpr size_t kInput = 4096;

void blake2b(const std::vector<uint8_t>& in, uint8_t* out) {
  crypto_generichash(out, 32, in.data(), in.size(), nullptr, 0);
}
void blake256(const std::vector<uint8_t>& in, uint8_t* out) {
  Crypto::blake256_hash(out, in.data(), in.size());
}
void jh256(const std::vector<uint8_t>& in, uint8_t* out) {
  Crypto::jh256(in.data(), in.size(), out);
}
void groestl256(const std::vector<uint8_t>& in, uint8_t* out) {
  Crypto::groestl(in.data(), in.size() * 8, out);
}

template <void (*Hash)(const std::vector<uint8_t>&, uint8_t*)>
void BM_Hash4KiB(benchmark::State& state) {
  std::vector<uint8_t> input(kInput, 0x5a);
  uint8_t out[32];
  for (auto _ : state) {
    Hash(input, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInput));
}
BENCHMARK_TEMPLATE(BM_Hash4KiB, blake2b)->Name("BM_Hash4KiB/blake2b");
BENCHMARK_TEMPLATE(BM_Hash4KiB, blake256)->Name("BM_Hash4KiB/blake256");
BENCHMARK_TEMPLATE(BM_Hash4KiB, jh256)->Name("BM_Hash4KiB/jh256");
BENCHMARK_TEMPLATE(BM_Hash4KiB, groestl256)->Name("BM_Hash4KiB/groestl256");

template <void (*Hash)(const std::vector<uint8_t>&, uint8_t*), int Limit>
void BM_HashRatio(benchmark::State& state) {
  std::vector<uint8_t> input(kInput, 0x5a);
  uint8_t out[32];
  Clock::duration measured{}, reference{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    Hash(input, out);
    benchmark::DoNotOptimize(out);
    auto t1 = Clock::now();
    blake2b(input, out);
    benchmark::DoNotOptimize(out);
    auto t2 = Clock::now();
    measured += t1 - t0;
    reference += t2 - t1;
  }
  state.counters["ratio"] =
      std::chrono::duration<double>(measured) / std::chrono::duration<double>(reference);
  state.counters["limit"] = Limit;
}
BENCHMARK_TEMPLATE(BM_HashRatio, blake256, 4)->Name("BM_HashRatio/blake256_vs_blake2b");
BENCHMARK_TEMPLATE(BM_HashRatio, jh256, 8)->Name("BM_HashRatio/jh256_vs_blake2b");
BENCHMARK_TEMPLATE(BM_HashRatio, groestl256, 8)->Name("BM_HashRatio/groestl256_vs_blake2b");

}  // namespace
