#include "wallet-green/WalletContainerFile.h"

#include <sodium.h>

#include <cstring>
#include <limits>

#include "crypto/crypto.h"
#include "wallet-green/WalletErrorCodes.h"

namespace Quorvel {
namespace {

const char MAGIC[8] = {'Q', 'V', 'G', 'R', 'E', 'E', 'N', '1'};
const uint8_t FILE_VERSION = 1;
const uint8_t PAYLOAD_VERSION = 1;

const size_t SALT_SIZE = crypto_pwhash_SALTBYTES;  // 16
const size_t CHECK_SIZE = 16;
const size_t NONCE_SIZE = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;  // 24
const size_t TAG_SIZE = crypto_aead_xchacha20poly1305_ietf_ABYTES;       // 16
const size_t KEY_SIZE = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;     // 32
const size_t HEADER_SIZE = sizeof(MAGIC) + 1 + 8 + 8 + SALT_SIZE + CHECK_SIZE + NONCE_SIZE;

const size_t PAYLOAD_FIXED_SIZE = 1 + 64 + 4;
const size_t PAYLOAD_ADDRESS_SIZE = 64 + 8;
// Far more addresses than a wallet holds; bounds what a damaged count could make us allocate.
const uint32_t MAX_ADDRESSES = 1u << 20;

// What this library writes; a file asking for more is refused before deriving anything.
const uint64_t OPS_LIMIT = crypto_pwhash_OPSLIMIT_INTERACTIVE;
const uint64_t MEM_LIMIT = crypto_pwhash_MEMLIMIT_INTERACTIVE;
const uint64_t MAX_OPS_LIMIT = crypto_pwhash_OPSLIMIT_MODERATE;
const uint64_t MAX_MEM_LIMIT = crypto_pwhash_MEMLIMIT_MODERATE;

const char CHECK_LABEL[] = "wallet container key check";

void putU64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<char>(value >> (8 * i)));
  }
}

uint64_t getU64(const char* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | static_cast<uint8_t>(p[i]);
  }
  return value;
}

void putBytes(std::string& out, const void* data, size_t size) {
  out.append(static_cast<const char*>(data), size);
}

class SecureKey {
public:
  SecureKey() { sodium_mlock(bytes, sizeof(bytes)); }
  ~SecureKey() { sodium_munlock(bytes, sizeof(bytes)); }  // also zeroes
  SecureKey(const SecureKey&) = delete;
  SecureKey& operator=(const SecureKey&) = delete;
  unsigned char bytes[KEY_SIZE];
};

void deriveKey(const std::string& password, const unsigned char* salt, uint64_t ops, uint64_t mem,
               SecureKey& key) {
  if (crypto_pwhash(key.bytes, KEY_SIZE, password.data(), password.size(), salt, ops,
                    static_cast<size_t>(mem), crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throwWalletError(WalletGreenError::InternalError, "Key derivation ran out of memory");
  }
}

void keyCheck(const SecureKey& key, unsigned char* check) {
  crypto_generichash(check, CHECK_SIZE, reinterpret_cast<const unsigned char*>(CHECK_LABEL),
                     sizeof(CHECK_LABEL) - 1, key.bytes, KEY_SIZE);
}

bool keysMatch(const KeyPair& pair) {
  Crypto::PublicKey derived;
  return Crypto::secret_key_to_public_key(pair.secretKey, derived) && derived == pair.publicKey;
}

std::string encodePayload(const WalletContainerKeys& keys) {
  std::string out;
  out.reserve(PAYLOAD_FIXED_SIZE + keys.addresses.size() * PAYLOAD_ADDRESS_SIZE);
  out.push_back(static_cast<char>(PAYLOAD_VERSION));
  putBytes(out, &keys.viewKey.publicKey, 32);
  putBytes(out, &keys.viewKey.secretKey, 32);
  const uint32_t count = static_cast<uint32_t>(keys.addresses.size());
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<char>(count >> (8 * i)));
  }
  for (const auto& address : keys.addresses) {
    putBytes(out, &address.spendKey.publicKey, 32);
    putBytes(out, &address.spendKey.secretKey, 32);
    putU64(out, address.creationTimestamp);
  }
  return out;
}

WalletContainerKeys decodePayload(const std::string& payload) {
  const auto damaged = [] { throwWalletError(WalletGreenError::InternalError, "Wallet file is damaged"); };
  if (payload.size() < PAYLOAD_FIXED_SIZE || static_cast<uint8_t>(payload[0]) != PAYLOAD_VERSION) {
    damaged();
  }
  const char* p = payload.data() + 1;
  WalletContainerKeys keys;
  std::memcpy(&keys.viewKey.publicKey, p, 32);
  std::memcpy(&keys.viewKey.secretKey, p + 32, 32);
  p += 64;
  uint32_t count = 0;
  for (int i = 3; i >= 0; --i) {
    count = (count << 8) | static_cast<uint8_t>(p[i]);
  }
  p += 4;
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
  if (sodium_init() < 0) {
    throwWalletError(WalletGreenError::InternalError, "libsodium failed to start");
  }
  std::string payload = encodePayload(keys);

  std::string out;
  putBytes(out, MAGIC, sizeof(MAGIC));
  out.push_back(static_cast<char>(FILE_VERSION));
  putU64(out, OPS_LIMIT);
  putU64(out, MEM_LIMIT);
  unsigned char salt[SALT_SIZE];
  randombytes_buf(salt, sizeof(salt));
  putBytes(out, salt, sizeof(salt));

  SecureKey key;
  deriveKey(password, salt, OPS_LIMIT, MEM_LIMIT, key);
  unsigned char check[CHECK_SIZE];
  keyCheck(key, check);
  putBytes(out, check, sizeof(check));
  unsigned char nonce[NONCE_SIZE];
  randombytes_buf(nonce, sizeof(nonce));
  putBytes(out, nonce, sizeof(nonce));

  const size_t headerSize = out.size();
  out.resize(headerSize + payload.size() + TAG_SIZE);
  unsigned long long sealedSize = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(&out[headerSize]), &sealedSize,
      reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
      reinterpret_cast<const unsigned char*>(out.data()), headerSize, nullptr, nonce, key.bytes);
  sodium_memzero(&payload[0], payload.size());
  return out;
}

WalletContainerKeys openWalletContainer(const std::string& sealed, const std::string& password) {
  if (sodium_init() < 0) {
    throwWalletError(WalletGreenError::InternalError, "libsodium failed to start");
  }
  if (sealed.size() < HEADER_SIZE + TAG_SIZE || std::memcmp(sealed.data(), MAGIC, sizeof(MAGIC)) != 0 ||
      static_cast<uint8_t>(sealed[sizeof(MAGIC)]) != FILE_VERSION) {
    throwWalletError(WalletGreenError::WrongVersion, "Not a wallet file, or a truncated one");
  }
  const char* p = sealed.data() + sizeof(MAGIC) + 1;
  const uint64_t ops = getU64(p);
  const uint64_t mem = getU64(p + 8);
  if (ops < crypto_pwhash_OPSLIMIT_MIN || ops > MAX_OPS_LIMIT || mem < crypto_pwhash_MEMLIMIT_MIN ||
      mem > MAX_MEM_LIMIT) {
    throwWalletError(WalletGreenError::WrongVersion,
                     "Wallet file asks for key derivation limits out of range");
  }
  const auto* salt = reinterpret_cast<const unsigned char*>(p + 16);
  const auto* storedCheck = salt + SALT_SIZE;
  const auto* nonce = storedCheck + CHECK_SIZE;

  SecureKey key;
  deriveKey(password, salt, ops, mem, key);
  unsigned char check[CHECK_SIZE];
  keyCheck(key, check);
  if (sodium_memcmp(check, storedCheck, CHECK_SIZE) != 0) {
    throwWalletError(WalletGreenError::WrongPassword, "Cannot open the wallet file");
  }

  const size_t sealedPayloadSize = sealed.size() - HEADER_SIZE;
  std::string payload(sealedPayloadSize - TAG_SIZE, '\0');
  unsigned long long payloadSize = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(&payload[0]), &payloadSize, nullptr,
          reinterpret_cast<const unsigned char*>(sealed.data() + HEADER_SIZE), sealedPayloadSize,
          reinterpret_cast<const unsigned char*>(sealed.data()), HEADER_SIZE, nonce, key.bytes) != 0) {
    throwWalletError(WalletGreenError::InternalError, "Wallet file is damaged");
  }
  WalletContainerKeys keys = decodePayload(payload);
  sodium_memzero(&payload[0], payload.size());
  return keys;
}

}  // namespace Quorvel
