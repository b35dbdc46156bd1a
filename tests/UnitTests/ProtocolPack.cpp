// A protocol request survives the key-value binary storage, for block id lists of
// growing length.
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "Chain/ChainRecords.h"
#include "Common/MemoryInputStream.h"
#include "Common/StringOutputStream.h"
#include "KeyValueSerialization/KVBinaryInputStreamSerializer.h"
#include "Serialization/SerializationOverloads.h"
#include "serialization/KVBinaryOutputStreamSerializer.h"

namespace {

// The chain request of the peer-to-peer protocol, as far as its packing goes.
struct BlockIdsRequest {
  uint32_t start_height = 0;
  uint32_t total_height = 0;
  std::vector<Crypto::Hash> m_block_ids;

  void serialize(Quorvel::ISerializer& s) {
    s(start_height, "start_height");
    s(total_height, "total_height");
    Quorvel::serializeAsBinary(m_block_ids, "m_block_ids", s);
  }
};

}  // namespace

TEST(protocol_pack, protocol_pack_command) {
  BlockIdsRequest r;
  r.start_height = 1;
  r.total_height = 3;
  std::string buff;

  size_t i = 1;
  for (int iteration = 0; iteration < 4; ++iteration, i *= 11) {
    r.m_block_ids.resize(i, Quorvel::NULL_HASH);

    Quorvel::KVBinaryOutputStreamSerializer writer;
    r.serialize(writer);
    std::string packed;
    Common::StringOutputStream output(packed);
    writer.dump(output);
    buff = std::move(packed);

    BlockIdsRequest back;
    try {
      Common::MemoryInputStream input(buff.data(), buff.size());
      Quorvel::KVBinaryInputStreamSerializer reader(input);
      back.serialize(reader);
    } catch (const std::exception&) {
      // A storage that does not read back fails the length check below.
    }

    ASSERT_EQ(i, back.m_block_ids.size());
    ASSERT_EQ(1u, back.start_height);
    ASSERT_EQ(3u, back.total_height);
  }
}
