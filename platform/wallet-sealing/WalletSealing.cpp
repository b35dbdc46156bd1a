/*
 * Seals a wallet payload under a password into one string and opens such strings again. Sealing
 * appends the header fields in file order, derives the key from the password and a new salt, then
 * encrypts the payload behind the header. Opening picks the layout by magic and version, checks
 * the stated limits, derives the same key and decrypts into a buffer that wipes itself. Both
 * directions start libsodium first and share the key derivation, key check and limit range, so a
 * change to one of these must still suit files already written.
 */
#include "wallet-sealing/WalletSealing.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>
#include <system_error>

#include "wallet-sealing/WalletErrorCodes.h"

namespace Quorvel {

namespace WalletSealing {
// Written: libsodium's interactive setting. Accepted: up to its moderate one (3 passes over
// 256 MiB), so an open attempt, right password or not, stays within a second or so and a
// fraction of the memory a forged header could otherwise ask for.
const uint64_t WRITTEN_OPS = crypto_pwhash_OPSLIMIT_INTERACTIVE;
const uint64_t WRITTEN_MEMORY = crypto_pwhash_MEMLIMIT_INTERACTIVE;
// This range binds sealing and opening alike (limitsInRange), so lowering a cap makes files sealed
// above it impossible to open.
const uint64_t MAX_OPS = crypto_pwhash_OPSLIMIT_MODERATE;
const uint64_t MAX_MEMORY = crypto_pwhash_MEMLIMIT_MODERATE;
const uint64_t MIN_OPS = crypto_pwhash_OPSLIMIT_MIN;
const uint64_t MIN_MEMORY = crypto_pwhash_MEMLIMIT_MIN;
}  // namespace WalletSealing

namespace {

using namespace WalletSealing;

// Eight characters without a terminating NUL, so sizeof(MAGIC) is exactly the length written and
// compared.
const char MAGIC[8] = {'Q', 'V', 'S', 'E', 'A', 'L', 'E', 'D'};
const uint8_t FORMAT_VERSION = 1;
const char CHECK_LABEL[] = "wallet container key check";

// Earlier formats, read only.
const char LEGACY_MAGIC[8] = {'Q', 'V', 'W', 'A', 'L', 'L', 'E', 'T'};
// 65 bytes: the limits start at offset 9, the salt at 25, the nonce at 41, the sealed payload at
// 65.
const size_t LEGACY_HEADER_SIZE = 8 + 1 + 8 + 8 + 16 + 24;
const char CONTAINER_MAGIC[8] = {'Q', 'V', 'G', 'R', 'E', 'E', 'N', '1'};
// 81 bytes, one fewer than HEADER_SIZE: with no kind byte, every field after the version sits one
// byte earlier.
const size_t CONTAINER_HEADER_SIZE = 8 + 1 + 8 + 8 + 16 + 16 + 24;

const size_t SALT_SIZE = crypto_pwhash_SALTBYTES;
const size_t CHECK_SIZE = 16;
const size_t NONCE_SIZE = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
const size_t KEY_SIZE = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
// The header sizes spell these lengths as plain numbers while the offsets below use libsodium's
// constants; if the two disagreed, fields would be read from the wrong place.
static_assert(SALT_SIZE == 16 && NONCE_SIZE == 24 && crypto_aead_xchacha20poly1305_ietf_ABYTES == TAG_SIZE,
              "the header layout assumes these sizes");

[[noreturn]] void fail(error::WalletErrorCodes code, const char* what) {
  throw std::system_error(error::make_error_code(code), what);
}

// sodium_init returns 1 when the library is already running, so calling this on every seal and
// open is fine and a negative result alone is a failure.
void initSodium() {
  if (sodium_init() < 0) {
    fail(error::INTERNAL_WALLET_ERROR, "libsodium failed to start");
  }
}

// Lowest byte first whatever the host's byte order: 258 (0x0102) is written as 02 01 and six zero
// bytes.
void putU64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<char>(value >> (8 * i)));
  }
}

uint64_t getU64(const unsigned char* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | p[i];
  }
  return value;
}

// The derived key, locked in memory where the system allows and wiped on every path.
class SecureKey {
public:
  // Locked before the key is written into it. A refused lock is no error: the key is then used
  // unlocked, and the destructor wipes it itself.
  SecureKey() { m_locked = sodium_mlock(bytes, sizeof(bytes)) == 0; }
  ~SecureKey() {
    if (m_locked) {
      sodium_munlock(bytes, sizeof(bytes));  // also wipes
    } else {
      sodium_memzero(bytes, sizeof(bytes));
    }
  }
  SecureKey(const SecureKey&) = delete;
  SecureKey& operator=(const SecureKey&) = delete;
  unsigned char bytes[KEY_SIZE];

private:
  bool m_locked = false;
};

bool limitsInRange(uint64_t ops, uint64_t memory) {
  return ops >= MIN_OPS && ops <= MAX_OPS && memory >= MIN_MEMORY && memory <= MAX_MEMORY;
}

void checkLimits(uint64_t ops, uint64_t memory) {
  if (!limitsInRange(ops, memory)) {
    fail(error::WRONG_VERSION, "the wallet file asks for key derivation limits out of range");
  }
}

// The algorithm is named rather than left to the library's default, since another one would derive
// a different key for existing files. The password goes in by length, so NUL bytes inside it
// count.
void deriveKey(const std::string& password, const unsigned char* salt, uint64_t ops, uint64_t memory,
               SecureKey& key) {
  if (crypto_pwhash(key.bytes, KEY_SIZE, password.data(), password.size(), salt, ops,
                    static_cast<size_t>(memory), crypto_pwhash_ALG_ARGON2ID13) != 0) {
    fail(error::INTERNAL_WALLET_ERROR, "key derivation ran out of memory");
  }
}

// Hashes the label without its terminating NUL. Changing the label or its length would make the
// right password for an existing file read as wrong.
void keyCheck(const SecureKey& key, unsigned char* check) {
  crypto_generichash(check, CHECK_SIZE, reinterpret_cast<const unsigned char*>(CHECK_LABEL),
                     sizeof(CHECK_LABEL) - 1, key.bytes, KEY_SIZE);
}

// Opens what follows a header of `headerSize` bytes, the header being the associated data.
SecretBytes decrypt(const std::string& sealed, size_t headerSize, const unsigned char* nonce,
                    const SecureKey& key, error::WalletErrorCodes damaged) {
  const auto* p = reinterpret_cast<const unsigned char*>(sealed.data());
  // Cannot wrap below zero: startsWith has already required room for the header and the tag. A
  // file of exactly that size gives an empty payload.
  SecretBytes payload(sealed.size() - headerSize - TAG_SIZE);
  unsigned long long payloadSize = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(payload.data(), &payloadSize, nullptr, p + headerSize,
                                                 sealed.size() - headerSize, p, headerSize, nonce,
                                                 key.bytes) != 0) {
    fail(damaged, "the wallet file is damaged");
  }
  payload.resize(static_cast<size_t>(payloadSize));
  return payload;
}

// The sealed format and the container's earlier one: the same fields, the kind byte aside.
SecretBytes openChecked(const std::string& sealed, size_t headerSize, size_t limitsAt,
                        const std::string& password) {
  const auto* p = reinterpret_cast<const unsigned char*>(sealed.data());
  const uint64_t ops = getU64(p + limitsAt);
  const uint64_t memory = getU64(p + limitsAt + 8);
  checkLimits(ops, memory);
  // With limitsAt 10 the salt is at 26, the check at 42 and the nonce at 58, ending at HEADER_SIZE
  // (82); with 9 all of them sit one byte lower and end at 81.
  const unsigned char* salt = p + limitsAt + 16;
  const unsigned char* storedCheck = salt + SALT_SIZE;
  const unsigned char* nonce = storedCheck + CHECK_SIZE;

  SecureKey key;
  deriveKey(password, salt, ops, memory, key);
  unsigned char check[CHECK_SIZE];
  keyCheck(key, check);
  // Compared in constant time, and before decrypting, so that a tag failure after this point means
  // damage and not a wrong password.
  if (sodium_memcmp(check, storedCheck, CHECK_SIZE) != 0) {
    fail(error::WRONG_PASSWORD, "cannot open the wallet file");
  }
  return decrypt(sealed, headerSize, nonce, key, error::INTERNAL_WALLET_ERROR);
}

SecretBytes openLegacyV1(const std::string& sealed, const std::string& password) {
  const auto* p = reinterpret_cast<const unsigned char*>(sealed.data());
  const uint64_t ops = getU64(p + 9);
  const uint64_t memory = getU64(p + 17);
  checkLimits(ops, memory);
  const unsigned char* salt = p + 25;
  const unsigned char* nonce = salt + SALT_SIZE;
  SecureKey key;
  deriveKey(password, salt, ops, memory, key);
  // No key check in this format: the tag alone says whether the password was right.
  return decrypt(sealed, LEGACY_HEADER_SIZE, nonce, key, error::WRONG_PASSWORD);
}

// The length is tested first, which keeps the reads of the magic and version here, and of the
// header fields later, inside the string.
bool startsWith(const std::string& sealed, const char (&magic)[8], uint8_t version, size_t headerSize) {
  return sealed.size() >= headerSize + TAG_SIZE && std::memcmp(sealed.data(), magic, sizeof(magic)) == 0 &&
         static_cast<uint8_t>(sealed[sizeof(magic)]) == version;
}

}  // namespace

// Wipes the old bytes before the move, because the vector would release its buffer without
// clearing it. The self-assignment test keeps that wipe from destroying the value being assigned.
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    m_bytes = std::move(other.m_bytes);
  }
  return *this;
}

void SecretBytes::resize(size_t size) {
  // The tail is cleared before the vector shrinks, since wipe() covers just the bytes up to
  // size(). A larger size is ignored.
  if (size < m_bytes.size()) {
    sodium_memzero(m_bytes.data() + size, m_bytes.size() - size);
    m_bytes.resize(size);  // shrinking keeps the buffer in place
  }
}

void SecretBytes::wipe() {
  if (!m_bytes.empty()) {
    sodium_memzero(m_bytes.data(), m_bytes.size());
  }
}

std::string sealWalletData(SealedContent kind, const unsigned char* payload, size_t size,
                           const std::string& password) {
  return sealWalletData(kind, payload, size, password, KeyDerivationCost{WRITTEN_OPS, WRITTEN_MEMORY});
}

std::string sealWalletData(SealedContent kind, const unsigned char* payload, size_t size,
                           const std::string& password, KeyDerivationCost cost) {
  // Checked before any work, with the same test opening applies, so a file is not sealed at a cost
  // that would be refused later.
  if (!limitsInRange(cost.ops, cost.memory)) {
    throw std::invalid_argument("wallet sealing: key derivation cost out of the accepted range");
  }
  initSodium();
  std::string out(MAGIC, sizeof(MAGIC));
  out.push_back(static_cast<char>(FORMAT_VERSION));
  out.push_back(static_cast<char>(kind));
  putU64(out, cost.ops);
  putU64(out, cost.memory);
  unsigned char salt[SALT_SIZE];
  randombytes_buf(salt, sizeof(salt));
  out.append(reinterpret_cast<const char*>(salt), sizeof(salt));

  SecureKey key;
  deriveKey(password, salt, cost.ops, cost.memory, key);
  unsigned char check[CHECK_SIZE];
  keyCheck(key, check);
  out.append(reinterpret_cast<const char*>(check), sizeof(check));
  unsigned char nonce[NONCE_SIZE];
  randombytes_buf(nonce, sizeof(nonce));
  out.append(reinterpret_cast<const char*>(nonce), sizeof(nonce));

  const size_t headerSize = out.size();
  // Sized before the pointers below are taken, as growing the string may move it. Encryption reads
  // the finished header and writes behind it in the same buffer: a 100-byte payload gives 82 + 100
  // + 16 = 198 bytes.
  out.resize(headerSize + size + TAG_SIZE);
  unsigned long long sealedSize = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(&out[headerSize]), &sealedSize,
                                             payload, size, reinterpret_cast<const unsigned char*>(out.data()),
                                             headerSize, nullptr, nonce, key.bytes);
  return out;
}

SecretBytes openWalletData(SealedContent kind, const std::string& sealed, const std::string& password) {
  initSodium();
  if (startsWith(sealed, MAGIC, FORMAT_VERSION, HEADER_SIZE)) {
    // Offset 9 is the kind byte, after the magic (8) and the version (1). Testing it here refuses
    // the other kind without paying for a key derivation.
    if (static_cast<uint8_t>(sealed[9]) != static_cast<uint8_t>(kind)) {
      fail(error::WRONG_VERSION, "the wallet file holds another kind of wallet");
    }
    return openChecked(sealed, HEADER_SIZE, 10, password);
  }
  // The earlier formats carry no kind byte, so each magic is tried just for the one kind it
  // belongs to.
  if (kind == SealedContent::LegacyWallet && startsWith(sealed, LEGACY_MAGIC, 1, LEGACY_HEADER_SIZE)) {
    return openLegacyV1(sealed, password);
  }
  if (kind == SealedContent::WalletContainer && startsWith(sealed, CONTAINER_MAGIC, 1, CONTAINER_HEADER_SIZE)) {
    return openChecked(sealed, CONTAINER_HEADER_SIZE, 9, password);
  }
  fail(error::WRONG_VERSION, "not a wallet file, or a truncated one");
}

}  // namespace Quorvel
