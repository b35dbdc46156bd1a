#pragma once

// Wallet payloads sealed by the library's own sealing layer (wallet-sealing/WalletSealing.h)
// at the cheapest key derivation its readers accept (one pass over 8 KiB), so a target can put
// any payload behind a valid tag at thousands of runs a second.

#include <cstdint>
#include <cstring>
#include <string>

#include "wallet-sealing/WalletSealing.h"

namespace FuzzSupport {

const char FUZZ_WALLET_PASSWORD[] = "fuzz password";

inline void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<char>(v >> (8 * i)));
  }
}

inline uint64_t getU64(const std::string& s, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) {
    v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  }
  return v;
}

inline std::string sealCheaply(Quorvel::SealedContent kind, const std::string& payload) {
  using namespace Quorvel::WalletSealing;
  return Quorvel::sealWalletData(kind, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                                 FUZZ_WALLET_PASSWORD, KeyDerivationCost{MIN_OPS, MIN_MEMORY});
}

inline std::string sealLegacyWallet(const std::string& payload) {
  return sealCheaply(Quorvel::SealedContent::LegacyWallet, payload);
}

inline std::string sealWalletContainerPayload(const std::string& payload) {
  return sealCheaply(Quorvel::SealedContent::WalletContainer, payload);
}

// A fuzzed header may ask for up to the readers' caps (3 passes over 256 MiB, over a second
// and more memory than the targets' malloc limit per input), which they allow on purpose; the
// targets skip such inputs. The limits follow the magic: "QVSEALED", version, kind, then
// passes and memory; the earlier "QVWALLET" and "QVGREEN1" have no kind byte. Any other
// magic is refused before deriving.
inline bool cheapKeyDerivation(const std::string& sealed) {
  const size_t at = sealed.compare(0, 8, "QVSEALED") == 0 ? 10 : 9;
  return sealed.size() < at + 16 || (getU64(sealed, at) <= 4 && getU64(sealed, at + 8) <= (1u << 20));
}

}  // namespace FuzzSupport
