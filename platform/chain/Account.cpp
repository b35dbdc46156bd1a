/*
 * Creates an account by drawing its spend and view key pairs separately and stamping the current
 * time in seconds, then passes both through a serializer that either writes or restores them.
 */
#include "chain/Account.h"

#include <ctime>

#include "Serialization/ISerializer.h"
#include "crypto/crypto.h"

namespace Quorvel {

AccountBase::AccountBase() : m_keys{}, m_createdAt(0) {}

void AccountBase::generate() {
  Crypto::crypto_ops::generate_keys(m_keys.address.spendingPublicKey, m_keys.spendingSecretKey);
  Crypto::crypto_ops::generate_keys(m_keys.address.viewingPublicKey, m_keys.viewingSecretKey);
  m_createdAt = static_cast<uint64_t>(std::time(nullptr));
}

void AccountBase::serialize(ISerializer& s) {
  s(m_keys, "keys");
  s(m_createdAt, "m_creation_timestamp");
}

}  // namespace Quorvel
