/*
 * Builds sample transactions and blocks, encodes them and checks the bytes, the decoded records
 * and the hashes taken over them. Two builders supply the samples: a transaction holding the
 * different input and output kinds, and a small block with a base transaction and two listed
 * hashes. Later tests alter, truncate or extend those encodings and expect a changed identifier or
 * a refused parse. Helper types that throw while serializing show how encoding failures are
 * reported.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "AllocationTracker.h"
#include "Chain/ObjectHash.h"
#include "Common/StringTools.h"
#include "Serialization/BinarySerializationTools.h"
#include "TestSupport.h"
#include "chain-records/ChainRecordHashing.h"
#include "chain-records/ChainRecordSerialization.h"
#include "crypto/FastHash.h"

using namespace Quorvel;
using ByteLayerTests::bytes;

namespace {

// Fills the data array with seed, seed + 1 and so on, wrapping at 256. Different seeds give
// different patterns, so swapped or misplaced fields show up in a comparison.
template <typename T>
T filled(uint8_t seed) {
  T value;
  for (size_t i = 0; i < sizeof(value.data); ++i) value.data[i] = static_cast<uint8_t>(seed + i);
  return value;
}

// Every input and output kind, a partly signed signature list included.
Transaction everyKindTransaction() {
  Transaction tx;
  tx.version = 1;
  tx.lockUntil = 1234567;
  tx.inputs.push_back(BaseInput{17});
  KeyInput key;
  key.amount = 5000000;
  key.ringOffsets = {3, 1, 200};
  key.spentKeyImage = filled<Crypto::KeyImage>(1);
  tx.inputs.push_back(key);
  MultisignatureInput msig;
  msig.amount = 42;
  msig.signatureCount = 2;
  msig.outputIndex = 9;
  msig.term = 10;
  tx.inputs.push_back(msig);

  TransactionOutput keyOut;
  keyOut.amount = 70;
  keyOut.target = KeyOutput{filled<Crypto::PublicKey>(2)};
  tx.outputs.push_back(keyOut);
  TransactionOutput msigOut;
  // The largest 64-bit amount, and the largest 32-bit term below, exercise the longest varints of
  // their widths.
  msigOut.amount = std::numeric_limits<uint64_t>::max();
  MultisignatureOutput target;
  target.keys = {filled<Crypto::PublicKey>(3), filled<Crypto::PublicKey>(4)};
  target.requiredSignatureCount = 2;
  target.term = 0xffffffffu;
  msigOut.target = target;
  tx.outputs.push_back(msigOut);

  tx.extra = {1, 0xff, 0x80};
  // One list per input, in input order. The key input has three signatures to match its three ring
  // offsets. The multisignature input declares two but has an empty list, which the encoding must
  // still carry through.
  tx.signatures = {
      {}, {filled<Crypto::Signature>(5), filled<Crypto::Signature>(6), filled<Crypto::Signature>(7)}, {}};
  return tx;
}

Block sampleBlock() {
  Block block;
  block.majorVersion = 1;
  block.minorVersion = 0;
  block.nonce = 99;
  block.timestamp = 1338224400;
  block.parentBlockHash = filled<Crypto::Hash>(8);
  block.baseTransaction.version = 1;
  block.baseTransaction.inputs.push_back(BaseInput{12});
  TransactionOutput out;
  out.amount = 1000;
  out.target = KeyOutput{filled<Crypto::PublicKey>(9)};
  block.baseTransaction.outputs.push_back(out);
  // One empty signature list for the single base input.
  block.baseTransaction.signatures.resize(1);
  block.transactionHashes = {filled<Crypto::Hash>(10), filled<Crypto::Hash>(11)};
  return block;
}

}  // namespace

TEST(ChainRecords, everyInputAndOutputKindRoundTripsByteForByte) {
  Transaction tx = everyKindTransaction();
  BinaryArray encoded = toBinaryArray(tx);

  Transaction back;
  ASSERT_TRUE(fromBinaryArray(back, encoded));
  EXPECT_TRUE(back == tx);
  // Encoding the decoded record again catches a field that operator== might overlook.
  EXPECT_EQ(encoded, toBinaryArray(back));
  EXPECT_EQ(getObjectHash(tx), getObjectHash(back));
  EXPECT_NE(NULL_HASH, getObjectHash(tx));
  ASSERT_EQ(3u, back.inputs.size());
  EXPECT_EQ(17u, boost::get<BaseInput>(back.inputs[0]).height);
  EXPECT_EQ((std::vector<uint32_t>{3, 1, 200}), boost::get<KeyInput>(back.inputs[1]).ringOffsets);
  EXPECT_EQ(2u, boost::get<MultisignatureOutput>(back.outputs[1].target).keys.size());
  EXPECT_TRUE(back.signatures[0].empty());
  EXPECT_EQ(3u, back.signatures[1].size());
}

TEST(ChainRecords, transactionLayout) {
  Transaction tx;
  tx.version = 1;
  tx.inputs.push_back(BaseInput{300});
  TransactionOutput out;
  // 128 is the smallest value that takes two varint bytes, 80 01.
  out.amount = 128;
  out.target = KeyOutput{filled<Crypto::PublicKey>(0)};
  tx.outputs.push_back(out);
  tx.extra = {0xab};
  tx.signatures.resize(1);
  // version, lockUntil, 1 input: tag 0 height 300, 1 output: amount 128 tag 0 key (32 raw)
  BinaryArray expected = bytes("01 00 01 00 ac 02 01 80 01 00");
  // These are the 32 key bytes that filled() produces from seed 0, written without a length.
  for (uint8_t i = 0; i < 32; ++i) expected.push_back(i);
  // extra: length 1, ab; signatures: 1 list of 0
  BinaryArray tail = bytes("01 ab 01 00");
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(expected, toBinaryArray(tx));
}

TEST(ChainRecords, objectHashIsHashOfCompactBytes) {
  Transaction tx = everyKindTransaction();
  BinaryArray encoded = toBinaryArray(tx);
  Crypto::Hash hash;
  ASSERT_TRUE(getObjectHash(tx, hash));
  EXPECT_EQ(Crypto::fastHash(encoded.data(), encoded.size()), hash);
  size_t size = 0;
  ASSERT_TRUE(getObjectBinarySize(tx, size));
  EXPECT_EQ(encoded.size(), size);

  // Binding to the base type selects the prefix encoding, which leaves out the signatures. That is
  // why its bytes are fewer and its hash differs from that of the whole transaction.
  const TransactionPrefix& prefix = tx;
  BinaryArray prefixBytes = toBinaryArray(prefix);
  EXPECT_LT(prefixBytes.size(), encoded.size());
  EXPECT_EQ(getBinaryArrayHash(prefixBytes), getObjectHash(prefix));
  EXPECT_NE(getObjectHash(prefix), hash);
}

TEST(ChainRecords, fastHashKnownAnswers) {
  // BLAKE2b with a 32-byte digest.
  EXPECT_EQ("0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8",
            Common::podToHex(getBinaryArrayHash(BinaryArray{})));
  EXPECT_EQ("bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319",
            Common::podToHex(getBinaryArrayHash(Common::asBinaryArray("abc"))));
}

TEST(ChainRecords, blockRoundTripAndIdentifier) {
  Block block = sampleBlock();
  BinaryArray encoded = toBinaryArray(block);
  Block back;
  ASSERT_TRUE(fromBinaryArray(back, encoded));
  EXPECT_TRUE(back == block);
  EXPECT_EQ(get_block_hash(block), get_block_hash(back));
  // The height comes from the base input of the base transaction, which sampleBlock sets to 12.
  EXPECT_EQ(12u, get_block_height(block));

  Block copy = block;  // as a scenario copies it into an event vector
  EXPECT_TRUE(copy == block);
  EXPECT_EQ(get_block_hash(block), get_block_hash(copy));
}

TEST(ChainRecords, blockIdentifierCoversHeaderBaseTransactionAndList) {
  const Block block = sampleBlock();
  const Crypto::Hash id = get_block_hash(block);
  // Each entry alters one part of the block: a header field, the base transaction, or the content,
  // order or length of the hash list.
  std::vector<std::function<void(Block&)>> changes = {
      [](Block& b) { b.majorVersion = 2; },
      [](Block& b) { b.minorVersion = 1; },
      [](Block& b) { b.nonce += 1; },
      [](Block& b) { b.timestamp += 1; },
      [](Block& b) { b.parentBlockHash.data[31] ^= 1; },
      [](Block& b) { boost::get<BaseInput>(b.baseTransaction.inputs[0]).height += 1; },
      [](Block& b) { b.baseTransaction.extra.push_back(0); },
      [](Block& b) { b.transactionHashes[1].data[0] ^= 1; },
      [](Block& b) { std::swap(b.transactionHashes[0], b.transactionHashes[1]); },
      [](Block& b) { b.transactionHashes.pop_back(); },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    // A fresh copy for each change, so that a change without effect cannot be masked by an earlier
    // one.
    Block changed = block;
    changes[i](changed);
    EXPECT_NE(id, get_block_hash(changed)) << "change " << i;
    EXPECT_FALSE(changed == block) << "change " << i;
  }

  BinaryArray hashing;
  ASSERT_TRUE(getBlockHashingBinaryArray(block, hashing));
  // The identifier is the plain hash of this array, so a change to the array's layout changes
  // block identifiers.
  EXPECT_EQ(getBinaryArrayHash(hashing), id);
}

// Covers both ways of lacking a base input: no inputs at all, and a first input of another kind.
// Zero is thus also the answer for a block without a height.
TEST(ChainRecords, blockHeightWithoutBaseInputIsZero) {
  Block block;
  EXPECT_EQ(0u, get_block_height(block));
  block.baseTransaction.inputs.push_back(KeyInput{});
  EXPECT_EQ(0u, get_block_height(block));
}

TEST(ChainRecords, parseAndValidateTransaction) {
  Transaction tx = everyKindTransaction();
  BinaryArray encoded = toBinaryArray(tx);
  Transaction parsed;
  Crypto::Hash txHash, prefixHash;
  ASSERT_TRUE(parseAndValidateTransactionFromBinaryArray(encoded, parsed, txHash, prefixHash));
  EXPECT_TRUE(parsed == tx);
  EXPECT_EQ(getObjectHash(tx), txHash);
  // The cast picks the prefix overload. Without it the hash would also cover the signatures.
  EXPECT_EQ(getObjectHash(static_cast<const TransactionPrefix&>(tx)), prefixHash);

  BinaryArray trailing = encoded;
  trailing.push_back(0);
  EXPECT_FALSE(parseAndValidateTransactionFromBinaryArray(trailing, parsed, txHash, prefixHash));
  // Tries each proper prefix of the encoding, from empty to one byte short. Counts come before
  // their elements, so a cut leaves something declared but absent, and parsing must return false,
  // not throw.
  for (size_t cut = 0; cut < encoded.size(); ++cut) {
    BinaryArray truncated(encoded.begin(), encoded.begin() + cut);
    EXPECT_FALSE(parseAndValidateTransactionFromBinaryArray(truncated, parsed, txHash, prefixHash)) << cut;
  }
  // version 1, lockUntil 0, one input of unknown tag 3
  EXPECT_FALSE(parseAndValidateTransactionFromBinaryArray(bytes("01 00 01 03"), parsed, txHash, prefixHash));
  // no inputs, one output of amount 2 whose target is missing
  EXPECT_FALSE(
      parseAndValidateTransactionFromBinaryArray(bytes("01 00 00 01 02"), parsed, txHash, prefixHash));
}

namespace {

struct Unencodable {};
void serialize(Unencodable&, ISerializer&) {
  throw std::runtime_error("cannot encode");
}

// Throws an int, which does not derive from std::exception and so passes through handlers for that
// type.
struct Exotic {};
void serialize(Exotic&, ISerializer&) {
  throw 42;
}

}  // namespace

TEST(ChainRecords, objectHashAndSizeReportEncodingFailures) {
  // Starts with a nonzero value, so the comparison with NULL_HASH proves that the failure path
  // overwrites the output.
  Crypto::Hash hash = filled<Crypto::Hash>(1);
  EXPECT_FALSE(getObjectHash(Unencodable{}, hash));
  EXPECT_EQ(NULL_HASH, hash);
  size_t size = 0;
  EXPECT_FALSE(getObjectBinarySize(Unencodable{}, size));
  EXPECT_EQ(std::numeric_limits<size_t>::max(), size);
  // Only std::exception is turned into a result.
  EXPECT_THROW(getObjectHash(Exotic{}, hash), int);
}

TEST(ChainRecords, forgedTransactionCountsDoNotAllocate) {
  // version 1, lockUntil 0, then 100,000,000 inputs / a 100 MiB extra, in 30 bytes.
  const char* inputs[] = {"01 00 80 c2 d7 2f", "01 00 00 00 80 80 80 32", "01 00 00 00 00 80 c2 d7 2f"};
  // The third input sets the input, output and extra counts to zero, so its 100,000,000 is the
  // number of signature lists.
  for (const char* text : inputs) {
    BinaryArray input = bytes(text);
    input.resize(30, 0x01);
    Transaction tx;
    Crypto::Hash a, b;
    // Declared after the input is built, so that the figure covers the parse and not the
    // preparation.
    ByteLayerTests::AllocationTracker tracker;
    EXPECT_FALSE(parseAndValidateTransactionFromBinaryArray(input, tx, a, b)) << text;
    EXPECT_LT(tracker.largest(), 1u << 20) << text;
  }
}
