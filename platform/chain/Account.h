#pragma once

#include <cstdint>

#include "chain/ChainTypes.h"

namespace Quorvel {

class ISerializer;

// An account: spend and view key pairs and the time it was created. A value type
// (scenario events hold copies). A default-constructed account has all-zero keys and
// creation time 0. Such keys are small-order points: it can be paid and finds what it
// was paid, but its one-time keys lie outside the prime-order subgroup, so it cannot
// spend them.
class AccountBase {
public:
  AccountBase();

  // Fresh random spend and view key pairs and the current time: a different account
  // at every call. Thread-safe as far as the random source is.
  void generate();

  const AccountKeys& getAccountKeys() const { return m_keys; }
  void setAccountKeys(const AccountKeys& keys) { m_keys = keys; }

  uint64_t get_createtime() const { return m_createdAt; }
  void set_createtime(uint64_t createdAt) { m_createdAt = createdAt; }

  // Keys then creation time, named "keys" and "m_creation_timestamp".
  void serialize(ISerializer& s);

private:
  AccountKeys m_keys;
  uint64_t m_createdAt;
};

}  // namespace Quorvel
