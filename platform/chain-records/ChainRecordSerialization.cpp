/*
 * Lists the fields of each chain record once, for both directions: the same calls write a record
 * or fill it, depending on the serializer passed in. Keys and hashes pass through as fixed-size
 * binary values, and inputs and output targets go through a shared tagged frame. A transaction
 * builds on its prefix and a block on its header, so hashing code can encode those parts alone.
 * Reordering the calls, or the alternatives of a variant, changes the encoded bytes and with them
 * the identifiers.
 */
#include "chain-records/ChainRecordSerialization.h"

#include <stdexcept>

#include "Serialization/SerializationOverloads.h"

namespace Crypto {

// These overloads sit in the namespace of their types so that argument-dependent lookup finds them
// from templated code. `data` is an array member, so sizeof gives its full length.
bool serialize(Hash& value, Common::StringView name, Quorvel::ISerializer& s) {
  return s.binary(value.data, sizeof(value.data), name);
}
bool serialize(PublicKey& value, Common::StringView name, Quorvel::ISerializer& s) {
  return s.binary(value.data, sizeof(value.data), name);
}
bool serialize(SecretKey& value, Common::StringView name, Quorvel::ISerializer& s) {
  return s.binary(value.data, sizeof(value.data), name);
}
bool serialize(KeyImage& value, Common::StringView name, Quorvel::ISerializer& s) {
  return s.binary(value.data, sizeof(value.data), name);
}
bool serialize(KeyDerivation& value, Common::StringView name, Quorvel::ISerializer& s) {
  return s.binary(value.data, sizeof(value.data), name);
}
bool serialize(Signature& value, Common::StringView name, Quorvel::ISerializer& s) {
  return s.binary(value.data, sizeof(value.data), name);
}

}  // namespace Crypto

namespace Quorvel {

namespace {

// Fills a fresh alternative and only then moves it into the variant, so a throw while reading
// leaves the variant's earlier content in place. The caller names the alternative; the variant
// type is deduced.
template <typename Alternative, typename Variant>
void readAlternative(Variant& value, ISerializer& s) {
  Alternative alternative;
  s(alternative, "value");
  value = std::move(alternative);
}

// Visits the held alternative and lets overload resolution pick its serializer. It takes a mutable
// reference because the serializers do, even when writing.
struct AlternativeWriter : boost::static_visitor<void> {
  explicit AlternativeWriter(ISerializer& s) : s(s) {}
  template <typename T>
  void operator()(T& alternative) const {
    s(alternative, "value");
  }
  ISerializer& s;
};

// The frame of a tagged record: an object of "type" (one byte, the alternative's position in the
// variant) then "value". Reading an unknown tag throws `unknownTag` before reading further.
template <typename... Alternatives>
bool serializeTagged(boost::variant<Alternatives...>& value, Common::StringView name, ISerializer& s,
                     const char* unknownTag) {
  // If the object cannot be opened, the value stays as it was and the caller gets false.
  if (!s.beginObject(name)) {
    return false;
  }
  if (s.type() == ISerializer::Writing) {
    // which() is the zero-based position in the variant: a KeyInput, second among the inputs, gets
    // tag 1. New alternatives therefore belong at the end, or existing tags change meaning.
    uint8_t tag = static_cast<uint8_t>(value.which());
    s(tag, "type");
    AlternativeWriter writer(s);
    boost::apply_visitor(writer, value);
  } else {
    using Reader = void (*)(boost::variant<Alternatives...>&, ISerializer&);
    // The pack expands in declaration order, so entry i reads alternative i, matching the tag
    // which() gave when writing.
    static constexpr Reader readers[] = {&readAlternative<Alternatives>...};
    uint8_t tag = 0;
    s(tag, "type");
    // This test guards the table index below. Output targets have two alternatives, so tags 0 and
    // 1 pass and 2 throws.
    if (tag >= sizeof...(Alternatives)) {
      throw std::runtime_error(unknownTag);
    }
    readers[tag](value, s);
  }
  s.endObject();
  return true;
}

}  // namespace

void serialize(BaseInput& value, ISerializer& s) {
  s(value.height, "height");
}

void serialize(KeyInput& value, ISerializer& s) {
  s(value.amount, "amount");
  s(value.ringOffsets, "ringOffsets");
  s(value.spentKeyImage, "spentKeyImage");
}

void serialize(MultisignatureInput& value, ISerializer& s) {
  s(value.amount, "amount");
  s(value.signatureCount, "signatureCount");
  s(value.outputIndex, "outputIndex");
  s(value.term, "term");
}

// The named form returns a bool because opening the object can fail; the field-only overloads have
// nothing to report.
bool serialize(TransactionInput& value, Common::StringView name, ISerializer& s) {
  return serializeTagged(value, name, s, "Unknown transaction input type");
}

void serialize(KeyOutput& value, ISerializer& s) {
  s(value.key, "key");
}

void serialize(MultisignatureOutput& value, ISerializer& s) {
  s(value.keys, "keys");
  s(value.requiredSignatureCount, "requiredSignatureCount");
  s(value.term, "term");
}

bool serialize(TransactionOutputTarget& value, Common::StringView name, ISerializer& s) {
  return serializeTagged(value, name, s, "Unknown transaction output type");
}

void serialize(TransactionOutput& value, ISerializer& s) {
  s(value.amount, "amount");
  s(value.target, "target");
}

void serialize(TransactionPrefix& value, ISerializer& s) {
  s(value.version, "version");
  s(value.lockUntil, "lockUntil");
  s(value.inputs, "inputs");
  s(value.outputs, "outputs");
  // The extra bytes go out as one block with a length, not element by element.
  serializeAsBinary(value.extra, "extra", s);
}

void serialize(Transaction& value, ISerializer& s) {
  // The cast selects the prefix overload; without it the call would recurse into itself.
  // Signatures come last, so the prefix can be encoded and hashed without them.
  serialize(static_cast<TransactionPrefix&>(value), s);
  s(value.signatures, "signatures");
}

// getBlockHashingBinaryArray starts with exactly these bytes, so a change here alters block
// identifiers as well as the encoded block.
void serializeBlockHeader(Block& value, ISerializer& s) {
  s(value.majorVersion, "majorVersion");
  s(value.minorVersion, "minorVersion");
  s(value.nonce, "nonce");
  s(value.timestamp, "timestamp");
  s(value.parentBlockHash, "parentBlockHash");
}

void serialize(Block& value, ISerializer& s) {
  serializeBlockHeader(value, s);
  s(value.baseTransaction, "baseTransaction");
  s(value.transactionHashes, "transactionHashes");
}

void serialize(AccountPublicAddress& value, ISerializer& s) {
  s(value.spendingPublicKey, "spendingPublicKey");
  s(value.viewingPublicKey, "viewingPublicKey");
}

// The secret keys pass through as plain bytes, so the output must be guarded like the keys
// themselves.
void serialize(AccountKeys& value, ISerializer& s) {
  s(value.address, "address");
  s(value.spendingSecretKey, "spendingSecretKey");
  s(value.viewingSecretKey, "viewingSecretKey");
}

void serialize(KeyPair& value, ISerializer& s) {
  s(value.publicKey, "publicKey");
  s(value.secretKey, "secretKey");
}

}  // namespace Quorvel
