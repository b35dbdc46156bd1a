#pragma once

#include <boost/variant.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/CryptoTypes.h"

namespace Quorvel {

// Layout of a transaction's extra bytes: a sequence of tagged fields.
//   0x00 padding: every remaining byte, all zero (at most 255 of them);
//   0x01 transaction public key: 32 bytes;
//   0x02 nonce: one length byte (0..255), then that many bytes. A nonce that starts
//        with 0x00 followed by 32 bytes carries a payment id.
// Readers stop at the first field they cannot read; what was read before it counts.

constexpr uint8_t TX_EXTRA_TAG_PADDING = 0x00;
constexpr uint8_t TX_EXTRA_TAG_PUBKEY = 0x01;
constexpr uint8_t TX_EXTRA_NONCE = 0x02;
constexpr size_t TX_EXTRA_PADDING_MAX_COUNT = 255;
constexpr size_t TX_EXTRA_NONCE_MAX_COUNT = 255;
constexpr uint8_t TX_EXTRA_NONCE_PAYMENT_ID = 0x00;

struct TransactionExtraPadding {
  size_t size;
};

struct TransactionExtraPublicKey {
  Crypto::PublicKey publicKey;
};

struct TransactionExtraNonce {
  std::vector<uint8_t> nonce;
};

typedef boost::variant<TransactionExtraPadding, TransactionExtraPublicKey, TransactionExtraNonce>
    TransactionExtraField;

// Splits extra bytes into fields. False when some bytes could not be read; the fields
// read before them are still returned. Never throws on malformed input.
bool parseTransactionExtra(const std::vector<uint8_t>& extra, std::vector<TransactionExtraField>& fields);
// False when a field cannot be written (oversized padding or nonce); nothing appended then.
bool writeTransactionExtra(std::vector<uint8_t>& extra, const std::vector<TransactionExtraField>& fields);

template <typename T>
bool findTransactionExtraFieldByType(const std::vector<TransactionExtraField>& fields, T& field) {
  for (const auto& f : fields) {
    if (const T* found = boost::get<T>(&f)) {
      field = *found;
      return true;
    }
  }
  return false;
}

// The first transaction public key stored in the extra; all zero bytes when there is none.
Crypto::PublicKey getTransactionPublicKeyFromExtra(const std::vector<uint8_t>& extra);
// Appends a public key field.
bool addTransactionPublicKeyToExtra(std::vector<uint8_t>& extra, const Crypto::PublicKey& publicKey);
// Appends a nonce field; false (nothing appended) when the nonce exceeds 255 bytes.
bool addExtraNonceToTransactionExtra(std::vector<uint8_t>& extra, const std::vector<uint8_t>& nonce);

// Payment ids travel in a nonce.
void setPaymentIdToTransactionExtraNonce(std::vector<uint8_t>& nonce, const Crypto::Hash& paymentId);
bool getPaymentIdFromTransactionExtraNonce(const std::vector<uint8_t>& nonce, Crypto::Hash& paymentId);

// 64 hexadecimal characters (either case) to 32 bytes; false on anything else.
bool parsePaymentId(const std::string& paymentIdText, Crypto::Hash& paymentId);
// Appends a nonce carrying the payment id spelled by the text; false for a bad text.
bool createTxExtraWithPaymentId(const std::string& paymentIdText, std::vector<uint8_t>& extra);
// The payment id of the extra's first nonce; false when there is none.
bool getPaymentIdFromTxExtra(const std::vector<uint8_t>& extra, Crypto::Hash& paymentId);

}  // namespace Quorvel
