/*
 * Reads and rewrites the nonce field inside a raw extra vector. One walk over the leading fields
 * notes where the first nonce lies and where the first public key ends; the finder copies the
 * payload out from those offsets, and the replacer splices a newly encoded field in there. The
 * offsets hold only until the vector changes, so each call walks again.
 */
#include "transaction/ExtraNonceField.h"

#include <stdexcept>

#include "chain/TransactionExtra.h"

namespace Quorvel {
namespace {

struct FieldLayout {
  bool hasNonce = false;
  size_t nonceBegin = 0;
  size_t nonceEnd = 0;
  bool hasPublicKey = false;
  size_t publicKeyEnd = 0;
};

FieldLayout walkFields(const std::vector<uint8_t>& extra) {
  FieldLayout layout;
  size_t pos = 0;
  const size_t size = extra.size();
  while (pos < size) {
    uint8_t tag = extra[pos];
    if (tag == TX_EXTRA_TAG_PUBKEY) {
      if (size - pos < 1 + sizeof(Crypto::PublicKey)) {
        break;
      }
      pos += 1 + sizeof(Crypto::PublicKey);
      if (!layout.hasPublicKey) {
        layout.hasPublicKey = true;
        layout.publicKeyEnd = pos;
      }
    } else if (tag == TX_EXTRA_NONCE) {
      // The first test makes sure the length byte exists before it is read. With size 10, pos 4
      // and a length byte of 5, 10 - 4 - 2 = 4 is less than 5, so the field is cut short and the
      // walk ends.
      if (size - pos < 2 || size - pos - 2 < extra[pos + 1]) {
        break;
      }
      size_t end = pos + 2 + extra[pos + 1];
      if (!layout.hasNonce) {
        layout.hasNonce = true;
        layout.nonceBegin = pos;
        layout.nonceEnd = end;
      }
      pos = end;
    } else {
      // Padding runs to the end; anything else is not ours to interpret.
      break;
    }
  }
  return layout;
}

}  // namespace

bool findExtraNonce(const std::vector<uint8_t>& extra, std::vector<uint8_t>& nonce) {
  FieldLayout layout = walkFields(extra);
  if (!layout.hasNonce) {
    return false;
  }
  nonce.assign(extra.begin() + layout.nonceBegin + 2, extra.begin() + layout.nonceEnd);
  return true;
}

void replaceExtraNonce(std::vector<uint8_t>& extra, const std::vector<uint8_t>& nonce) {
  // The length goes into a single byte, and the check runs before `extra` is touched.
  if (nonce.size() > TX_EXTRA_NONCE_MAX_COUNT) {
    throw std::invalid_argument("Extra nonce is longer than 255 bytes");
  }
  std::vector<uint8_t> field;
  field.reserve(2 + nonce.size());
  field.push_back(TX_EXTRA_NONCE);
  field.push_back(static_cast<uint8_t>(nonce.size()));
  field.insert(field.end(), nonce.begin(), nonce.end());

  FieldLayout layout = walkFields(extra);
  if (layout.hasNonce) {
    extra.erase(extra.begin() + layout.nonceBegin, extra.begin() + layout.nonceEnd);
    extra.insert(extra.begin() + layout.nonceBegin, field.begin(), field.end());
  } else {
    size_t at = layout.hasPublicKey ? layout.publicKeyEnd : 0;
    extra.insert(extra.begin() + at, field.begin(), field.end());
  }
}

}  // namespace Quorvel
