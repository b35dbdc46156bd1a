// getObjectHash of a typical transaction against hashing its already-serialized bytes:
// the difference is the cost of the compact encoding, which should stay below the cost
// of the hash itself (ratio at most 2, printed after the table).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "Chain/ObjectHash.h"
#include "RatioPrinter.h"
#include "Serialization/BinarySerializationTools.h"
#include "chain-records/ChainRecordHashing.h"

namespace {

// Two inputs with rings of five, three outputs, a public key in extra, all signed.
Quorvel::Transaction typicalTransaction() {
  Quorvel::Transaction tx;
  tx.version = 1;
  for (int i = 0; i < 2; ++i) {
    Quorvel::KeyInput in;
    in.amount = 1000000u * (i + 3);
    in.ringOffsets = {12034, 511, 77, 1630, 2};
    for (int b = 0; b < 32; ++b) in.spentKeyImage.data[b] = static_cast<uint8_t>(b * 7 + i);
    tx.inputs.push_back(in);
    std::vector<Crypto::Signature> ring(5);
    for (auto& sig : ring) {
      for (int b = 0; b < 64; ++b) sig.data[b] = static_cast<uint8_t>(b * 3 + i);
    }
    tx.signatures.push_back(ring);
  }
  for (int i = 0; i < 3; ++i) {
    Quorvel::TransactionOutput out;
    out.amount = 300000u + i;
    Quorvel::KeyOutput key;
    for (int b = 0; b < 32; ++b) key.key.data[b] = static_cast<uint8_t>(b + 11 * i);
    out.target = key;
    tx.outputs.push_back(out);
  }
  tx.extra.assign(33, 0x5a);
  tx.extra[0] = 1;
  return tx;
}

void BM_GetObjectHash(benchmark::State& state) {
  const Quorvel::Transaction tx = typicalTransaction();
  for (auto _ : state) {
    Crypto::Hash hash;
    benchmark::DoNotOptimize(Quorvel::getObjectHash(tx, hash));
    benchmark::DoNotOptimize(hash);
  }
  state.counters["bytes"] = static_cast<double>(Quorvel::toBinaryArray(tx).size());
}
BENCHMARK(BM_GetObjectHash);

void BM_HashSerializedBytes(benchmark::State& state) {
  const Quorvel::BinaryArray bytes = Quorvel::toBinaryArray(typicalTransaction());
  for (auto _ : state) {
    Crypto::Hash hash = Quorvel::getBinaryArrayHash(bytes);
    benchmark::DoNotOptimize(hash);
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_HashSerializedBytes);

void BM_SerializeOnly(benchmark::State& state) {
  const Quorvel::Transaction tx = typicalTransaction();
  for (auto _ : state) {
    Quorvel::BinaryArray bytes = Quorvel::toBinaryArray(tx);
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_SerializeOnly);

}  // namespace

int main(int argc, char** argv) {
  return BenchRatios::runAndPrintRatios(argc, argv,
                                        {{"getObjectHash / hashing the serialized bytes", "BM_GetObjectHash",
                                          "BM_HashSerializedBytes", "goal <= 2x"}});
}
