/*
 * Lists the key record's fields once for both saving and loading, so the two directions cannot
 * drift apart in names or order.
 */
#include "WalletSupport/KeysStorage.h"

#include "Serialization/ISerializer.h"
#include "chain-records/ChainRecordSerialization.h"

namespace Quorvel {

void KeysStorage::serialize(ISerializer& serializer, const std::string& name) {
  serializer.beginObject(name);

  serializer(creation_timestamp, "creation_timestamp");

  // These names are part of the stored form: changing one changes both what is written and what is
  // asked for on reading.
  Crypto::serialize(spend_public_key, "spend_public_key", serializer);
  Crypto::serialize(spend_secret_key, "spend_secret_key", serializer);
  Crypto::serialize(view_public_key, "view_public_key", serializer);
  Crypto::serialize(view_secret_key, "view_secret_key", serializer);

  serializer.endObject();
}

}  // namespace Quorvel
