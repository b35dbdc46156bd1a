/*
 * Turns a wallet's keys into a flat byte payload and back, and leaves the encryption to the
 * wallet-sealing functions. Sealing encodes the keys and hands the bytes over with the
 * WalletContainer kind; opening unseals first, then decodes and checks what came out. The encoder
 * and the decoder must agree on offsets, sizes and byte order, so a change to one needs the same
 * change in the other.
 */
#include "wallet-green/WalletContainerFile.h"

#include <sodium.h>

#include <cstring>
#include <limits>

#include "crypto/crypto.h"
#include "wallet-green/WalletErrorCodes.h"
#include "wallet-sealing/WalletSealing.h"

namespace Quorvel {
namespace {

const uint8_t PAYLOAD_VERSION = 1;
// Version byte, view key pair and address count make 69 bytes, and each address adds 72, so a
// payload with two addresses is 69 + 144 = 213 bytes.
const size_t PAYLOAD_FIXED_SIZE = 1 + 64 + 4;
const size_t PAYLOAD_ADDRESS_SIZE = 64 + 8;
// Far more addresses than a wallet holds; bounds what a damaged count could make us allocate.
const uint32_t MAX_ADDRESSES = 1u << 20;

uint64_t getU64(const char* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | static_cast<uint8_t>(p[i]);
  }
  return value;
}

bool keysMatch(const KeyPair& pair) {
  Crypto::PublicKey derived;
  return Crypto::secret_key_to_public_key(pair.secretKey, derived) && derived == pair.publicKey;
}

SecretBytes encodePayload(const WalletContainerKeys& keys) {
  SecretBytes out(PAYLOAD_FIXED_SIZE + keys.addresses.size() * PAYLOAD_ADDRESS_SIZE);
  unsigned char* p = out.data();
  const auto put = [&p](const void* data, size_t size) {
    std::memcpy(p, data, size);
    p += size;
  };
  *p++ = PAYLOAD_VERSION;
  put(&keys.viewKey.publicKey, 32);
  put(&keys.viewKey.secretKey, 32);
  const uint32_t count = static_cast<uint32_t>(keys.addresses.size());
  // Written byte by byte, lowest first, so the file does not depend on the machine's byte order:
  // 258 becomes 02 01 00 00.
  for (int i = 0; i < 4; ++i) {
    *p++ = static_cast<unsigned char>(count >> (8 * i));
  }
  for (const auto& address : keys.addresses) {
    put(&address.spendKey.publicKey, 32);
    put(&address.spendKey.secretKey, 32);
    for (int i = 0; i < 8; ++i) {
      *p++ = static_cast<unsigned char>(address.creationTimestamp >> (8 * i));
    }
  }
  return out;
}

void wipeKeys(WalletContainerKeys& keys) {
  sodium_memzero(&keys.viewKey.secretKey, sizeof(keys.viewKey.secretKey));
  for (auto& address : keys.addresses) {
    sodium_memzero(&address.spendKey.secretKey, sizeof(address.spendKey.secretKey));
  }
}

WalletContainerKeys decodePayload(const SecretBytes& payload) {
  WalletContainerKeys keys;
  // Keys read before a refusal are secrets too.
  const auto damaged = [&keys] {
    wipeKeys(keys);
    throwWalletError(WalletGreenError::InternalError, "Wallet file is damaged");
  };
  if (payload.size() < PAYLOAD_FIXED_SIZE || payload.data()[0] != PAYLOAD_VERSION) {
    damaged();
  }
  const char* p = payload.chars() + 1;
  std::memcpy(&keys.viewKey.publicKey, p, 32);
  std::memcpy(&keys.viewKey.secretKey, p + 32, 32);
  p += 64;
  uint32_t count = 0;
  for (int i = 3; i >= 0; --i) {
    count = (count << 8) | static_cast<uint8_t>(p[i]);
  }
  p += 4;
  // The count is bounded before it is used to allocate, and the size must match exactly: a count
  // of 2 needs 213 bytes. The copies below therefore stay inside the payload, and extra bytes at
  // the end are refused as well.
  if (count > MAX_ADDRESSES || payload.size() != PAYLOAD_FIXED_SIZE + size_t(count) * PAYLOAD_ADDRESS_SIZE ||
      !keysMatch(keys.viewKey)) {
    damaged();
  }
  keys.addresses.resize(count);
  for (auto& address : keys.addresses) {
    std::memcpy(&address.spendKey.publicKey, p, 32);
    std::memcpy(&address.spendKey.secretKey, p + 32, 32);
    address.creationTimestamp = getU64(p + 64);
    p += PAYLOAD_ADDRESS_SIZE;
    if (!keysMatch(address.spendKey)) {
      damaged();
    }
  }
  return keys;
}

}  // namespace

std::string sealWalletContainer(const WalletContainerKeys& keys, const std::string& password) {
  const SecretBytes payload = encodePayload(keys);
  return sealWalletData(SealedContent::WalletContainer, payload.data(), payload.size(), password);
}

WalletContainerKeys openWalletContainer(const std::string& sealed, const std::string& password) {
  const SecretBytes payload = openWalletData(SealedContent::WalletContainer, sealed, password);
  return decodePayload(payload);
}

}  // namespace Quorvel
