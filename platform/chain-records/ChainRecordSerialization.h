#pragma once

#include "Chain/ChainRecords.h"
#include "Serialization/ISerializer.h"
#include "crypto/CryptoTypes.h"

// The one field order of every chain record. Through BinaryOutputStreamSerializer it
// gives the canonical compact bytes over which identifiers are computed; through
// BinaryInputStreamSerializer it rebuilds the record. Failures are std::runtime_error.
//
// Layouts (compact encoding):
//   Block              majorVersion, minorVersion, nonce, timestamp, parentBlockHash (32 raw),
//                      baseTransaction, transactionHashes (count, 32 raw each)
//   TransactionPrefix  version, lockUntil, inputs (count, each tag + fields),
//                      outputs (count, each amount + tag + fields), extra (length, bytes)
//   Transaction        prefix, signatures (count, then per input: count, 64 raw each)
//   input tags         0 BaseInput {height}, 1 KeyInput {amount, ringOffsets, spentKeyImage},
//                      2 MultisignatureInput {amount, signatureCount, outputIndex, term}
//   output tags        0 KeyOutput {key}, 1 MultisignatureOutput {keys, requiredSignatureCount, term}
// Signature lists carry their own counts, so a partly signed transaction round-trips.

namespace Crypto {

// One named fixed-size binary value.
bool serialize(Hash& value, Common::StringView name, Quorvel::ISerializer& s);
bool serialize(PublicKey& value, Common::StringView name, Quorvel::ISerializer& s);
bool serialize(SecretKey& value, Common::StringView name, Quorvel::ISerializer& s);
bool serialize(KeyImage& value, Common::StringView name, Quorvel::ISerializer& s);
bool serialize(KeyDerivation& value, Common::StringView name, Quorvel::ISerializer& s);
bool serialize(Signature& value, Common::StringView name, Quorvel::ISerializer& s);

}  // namespace Crypto

namespace Quorvel {

void serialize(BaseInput& value, ISerializer& s);
void serialize(KeyInput& value, ISerializer& s);
void serialize(MultisignatureInput& value, ISerializer& s);
// A tagged union: "type" (uint8 tag), then the alternative under "value". Reading an
// unknown tag throws std::runtime_error "Unknown transaction input type".
bool serialize(TransactionInput& value, Common::StringView name, ISerializer& s);

void serialize(KeyOutput& value, ISerializer& s);
void serialize(MultisignatureOutput& value, ISerializer& s);
// Reading an unknown tag throws std::runtime_error "Unknown transaction output type".
bool serialize(TransactionOutputTarget& value, Common::StringView name, ISerializer& s);
void serialize(TransactionOutput& value, ISerializer& s);

void serialize(TransactionPrefix& value, ISerializer& s);
void serialize(Transaction& value, ISerializer& s);
// The header fields alone: majorVersion, minorVersion, nonce, timestamp, parentBlockHash.
void serializeBlockHeader(Block& value, ISerializer& s);
void serialize(Block& value, ISerializer& s);

void serialize(AccountPublicAddress& value, ISerializer& s);
void serialize(AccountKeys& value, ISerializer& s);
void serialize(KeyPair& value, ISerializer& s);

}  // namespace Quorvel
