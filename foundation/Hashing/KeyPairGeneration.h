#pragma once

#include "Chain/ChainRecords.h"

namespace Quorvel {

// A fresh random key pair (public key = secret key * G); a new pair every call.
// Thread-safe.
KeyPair generateKeyPair();

}  // namespace Quorvel
