/*
 * Translates between a transaction's raw extra bytes and a list of typed fields, and builds
 * payment ids on top of the nonce field. Parsing walks the bytes once and keeps what it read
 * before an error, which the lookup helpers rely on by ignoring its result. Writing goes through a
 * visitor into a temporary buffer, so the target grows only when every field is valid. The payment
 * id helpers stack up: text becomes a hash, the hash a nonce, and the nonce a field.
 */
#include "chain/TransactionExtra.h"

#include <cstring>

namespace Quorvel {

bool parseTransactionExtra(const std::vector<uint8_t>& extra, std::vector<TransactionExtraField>& fields) {
  fields.clear();
  size_t pos = 0;
  while (pos < extra.size()) {
    const uint8_t tag = extra[pos++];
    switch (tag) {
      case TX_EXTRA_TAG_PADDING: {
        // The count includes the tag byte, which pos has already passed: an extra of 5 zero bytes
        // gives 5 - 1 + 1 = 5. The writer matches this by adding size - 1 zeros after the tag.
        const size_t size = extra.size() - pos + 1;
        if (size > TX_EXTRA_PADDING_MAX_COUNT) {
          return false;
        }
        for (size_t i = pos; i < extra.size(); ++i) {
          if (extra[i] != 0) {
            return false;
          }
        }
        fields.push_back(TransactionExtraPadding{size});
        return true;
      }

      case TX_EXTRA_TAG_PUBKEY: {
        TransactionExtraPublicKey field;
        // pos never passes extra.size(), so this subtraction cannot wrap; comparing what remains
        // also avoids overflow in a sum.
        if (extra.size() - pos < sizeof(field.publicKey.data)) {
          return false;
        }
        std::memcpy(field.publicKey.data, &extra[pos], sizeof(field.publicKey.data));
        pos += sizeof(field.publicKey.data);
        fields.push_back(field);
        break;
      }

      case TX_EXTRA_NONCE: {
        // A nonce tag as the very last byte has no length byte to read.
        if (pos >= extra.size()) {
          return false;
        }
        const size_t size = extra[pos++];
        if (extra.size() - pos < size) {
          return false;
        }
        TransactionExtraNonce field;
        field.nonce.assign(extra.begin() + pos, extra.begin() + pos + size);
        pos += size;
        fields.push_back(std::move(field));
        break;
      }

      // An unknown tag has no known length, so there is no way to skip to the next field.
      default:
        return false;
    }
  }

  return true;
}

namespace {

// Appends one field to `out`, with an overload for each alternative of the variant. It holds a
// reference, so the buffer must outlive it.
struct ExtraWriter : boost::static_visitor<bool> {
  std::vector<uint8_t>& out;
  explicit ExtraWriter(std::vector<uint8_t>& o) : out(o) {}

  bool operator()(const TransactionExtraPadding& field) const {
    // Size 0 cannot be written, since the tag alone already counts as one byte of padding.
    if (field.size == 0 || field.size > TX_EXTRA_PADDING_MAX_COUNT) {
      return false;
    }
    out.push_back(TX_EXTRA_TAG_PADDING);
    out.insert(out.end(), field.size - 1, 0);
    return true;
  }

  bool operator()(const TransactionExtraPublicKey& field) const {
    out.push_back(TX_EXTRA_TAG_PUBKEY);
    out.insert(out.end(), field.publicKey.data, field.publicKey.data + sizeof(field.publicKey.data));
    return true;
  }

  bool operator()(const TransactionExtraNonce& field) const {
    if (field.nonce.size() > TX_EXTRA_NONCE_MAX_COUNT) {
      return false;
    }
    out.push_back(TX_EXTRA_NONCE);
    out.push_back(static_cast<uint8_t>(field.nonce.size()));
    out.insert(out.end(), field.nonce.begin(), field.nonce.end());
    return true;
  }
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool writeTransactionExtra(std::vector<uint8_t>& extra, const std::vector<TransactionExtraField>& fields) {
  // Fields are collected here first, so a failure at a later field leaves nothing of the earlier
  // ones in extra.
  std::vector<uint8_t> out;
  ExtraWriter writer(out);
  for (size_t i = 0; i < fields.size(); ++i) {
    // Padding swallows everything after it when read back, so only the last field may be one.
    if (boost::get<TransactionExtraPadding>(&fields[i]) != nullptr && i + 1 != fields.size()) {
      return false;
    }
    if (!boost::apply_visitor(writer, fields[i])) {
      return false;
    }
  }
  extra.insert(extra.end(), out.begin(), out.end());
  return true;
}

Crypto::PublicKey getTransactionPublicKeyFromExtra(const std::vector<uint8_t>& extra) {
  std::vector<TransactionExtraField> fields;
  // The result is ignored on purpose: a key that stands before malformed bytes is still found.
  parseTransactionExtra(extra, fields);
  TransactionExtraPublicKey field{};
  if (!findTransactionExtraFieldByType(fields, field)) {
    return Crypto::PublicKey{};
  }
  return field.publicKey;
}

bool addTransactionPublicKeyToExtra(std::vector<uint8_t>& extra, const Crypto::PublicKey& publicKey) {
  // No search for an existing key is made; if one is already there, readers that take the first
  // match keep seeing the old one.
  extra.push_back(TX_EXTRA_TAG_PUBKEY);
  extra.insert(extra.end(), publicKey.data, publicKey.data + sizeof(publicKey.data));
  return true;
}

bool addExtraNonceToTransactionExtra(std::vector<uint8_t>& extra, const std::vector<uint8_t>& nonce) {
  // The length is stored in one byte, so a longer nonce would be cut short by the cast below.
  if (nonce.size() > TX_EXTRA_NONCE_MAX_COUNT) {
    return false;
  }
  extra.push_back(TX_EXTRA_NONCE);
  extra.push_back(static_cast<uint8_t>(nonce.size()));
  extra.insert(extra.end(), nonce.begin(), nonce.end());
  return true;
}

void setPaymentIdToTransactionExtraNonce(std::vector<uint8_t>& nonce, const Crypto::Hash& paymentId) {
  nonce.clear();
  nonce.push_back(TX_EXTRA_NONCE_PAYMENT_ID);
  nonce.insert(nonce.end(), paymentId.data, paymentId.data + sizeof(paymentId.data));
}

bool getPaymentIdFromTransactionExtraNonce(const std::vector<uint8_t>& nonce, Crypto::Hash& paymentId) {
  // The size must be exactly 33, so a longer nonce with the right first byte is refused as well.
  if (nonce.size() != sizeof(paymentId.data) + 1 || nonce[0] != TX_EXTRA_NONCE_PAYMENT_ID) {
    return false;
  }
  std::memcpy(paymentId.data, nonce.data() + 1, sizeof(paymentId.data));
  return true;
}

bool parsePaymentId(const std::string& paymentIdText, Crypto::Hash& paymentId) {
  if (paymentIdText.size() != 2 * sizeof(paymentId.data)) {
    return false;
  }
  // Decoded into a local so that a bad character halfway leaves the caller's paymentId unchanged.
  Crypto::Hash parsed;
  for (size_t i = 0; i < sizeof(parsed.data); ++i) {
    const int hi = hexDigit(paymentIdText[2 * i]);
    const int lo = hexDigit(paymentIdText[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    // The first character is the high half: "a7" gives 10 * 16 + 7 = 167.
    parsed.data[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  paymentId = parsed;
  return true;
}

bool createTxExtraWithPaymentId(const std::string& paymentIdText, std::vector<uint8_t>& extra) {
  Crypto::Hash paymentId;
  if (!parsePaymentId(paymentIdText, paymentId)) {
    return false;
  }
  std::vector<uint8_t> nonce;
  setPaymentIdToTransactionExtraNonce(nonce, paymentId);
  // This appends 35 bytes: tag, length 33, the payment id marker and the 32 bytes of the hash.
  return addExtraNonceToTransactionExtra(extra, nonce);
}

bool getPaymentIdFromTxExtra(const std::vector<uint8_t>& extra, Crypto::Hash& paymentId) {
  std::vector<TransactionExtraField> fields;
  parseTransactionExtra(extra, fields);
  TransactionExtraNonce nonce;
  // Just the first nonce is examined; if it holds something else, a payment id in a later nonce is
  // not found.
  if (!findTransactionExtraFieldByType(fields, nonce)) {
    return false;
  }
  return getPaymentIdFromTransactionExtraNonce(nonce.nonce, paymentId);
}

}  // namespace Quorvel
