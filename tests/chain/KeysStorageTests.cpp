/*
 * Checks the two serialised forms of a wallet's key set. The same serialize method writes and
 * reads, depending on the serializer passed in: the binary one gives a fixed sequence without
 * names, the key-value one stores named fields inside a named object. Both tests fill a
 * KeysStorage with random keys, write it to a byte vector, inspect the bytes and read them back
 * for a field-by-field comparison.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Common/MemoryInputStream.h"
#include "Common/VectorOutputStream.h"
#include "KeyValueSerialization/KVBinaryInputStreamSerializer.h"
#include "Serialization/BinaryInputStreamSerializer.h"
#include "Serialization/BinaryOutputStreamSerializer.h"
#include "WalletSupport/KeysStorage.h"
#include "crypto/crypto.h"
#include "serialization/KVBinaryOutputStreamSerializer.h"

namespace {

using namespace Quorvel;

KeysStorage randomKeys(uint64_t timestamp) {
  KeysStorage keys;
  keys.creation_timestamp = timestamp;
  Crypto::generate_keys(keys.spend_public_key, keys.spend_secret_key);
  Crypto::generate_keys(keys.view_public_key, keys.view_secret_key);
  return keys;
}

void expectEqual(const KeysStorage& a, const KeysStorage& b) {
  EXPECT_EQ(a.creation_timestamp, b.creation_timestamp);
  EXPECT_EQ(a.spend_public_key, b.spend_public_key);
  EXPECT_EQ(a.spend_secret_key, b.spend_secret_key);
  EXPECT_EQ(a.view_public_key, b.view_public_key);
  EXPECT_EQ(a.view_secret_key, b.view_secret_key);
}

// A timestamp of 100 is below 128 and so takes one varint byte; with four keys of 32 bytes that
// makes 129, and the keys start at offsets 1, 33, 65 and 97. A longer varint would shift them all.
TEST(KeysStorage, compactEncodingIsTheTimestampVarintThenFourRawKeys) {
  KeysStorage keys = randomKeys(100);
  std::vector<uint8_t> bytes;
  Common::VectorOutputStream stream(bytes);
  BinaryOutputStreamSerializer writer(stream);
  keys.serialize(writer, "keys");

  ASSERT_EQ(129u, bytes.size());
  EXPECT_EQ(100, bytes[0]);
  EXPECT_EQ(0, std::memcmp(&bytes[1], keys.spend_public_key.data, 32));
  EXPECT_EQ(0, std::memcmp(&bytes[33], keys.spend_secret_key.data, 32));
  EXPECT_EQ(0, std::memcmp(&bytes[65], keys.view_public_key.data, 32));
  EXPECT_EQ(0, std::memcmp(&bytes[97], keys.view_secret_key.data, 32));

  Common::MemoryInputStream input(bytes.data(), bytes.size());
  BinaryInputStreamSerializer reader(input);
  KeysStorage read{};
  read.serialize(reader, "keys");
  expectEqual(keys, read);
  // A leftover byte would mean that reader and writer disagree on the layout.
  EXPECT_TRUE(input.endOfStream());
}

TEST(KeysStorage, keyValueStorageHoldsTheFiveNamesUnderTheGivenObject) {
  KeysStorage keys = randomKeys(1700000000);
  KVBinaryOutputStreamSerializer writer;
  keys.serialize(writer, "wallet");
  std::vector<uint8_t> bytes;
  Common::VectorOutputStream stream(bytes);
  // Nothing can reach the byte vector before this call, as the writer is not given the stream
  // until now.
  writer.dump(stream);

  const std::string text(bytes.begin(), bytes.end());
  for (const char* name : {"wallet", "creation_timestamp", "spend_public_key", "spend_secret_key",
                           "view_public_key", "view_secret_key"}) {
    EXPECT_NE(std::string::npos, text.find(name)) << name;
  }

  Common::MemoryInputStream input(bytes.data(), bytes.size());
  KVBinaryInputStreamSerializer reader(input);
  KeysStorage read{};
  read.serialize(reader, "wallet");
  expectEqual(keys, read);
}

}  // namespace
