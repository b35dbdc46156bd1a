# Crypto speed goals, as ratios against libsodium measured in the same run:
# ring verification vs the scalar multiplications it needs, ring verification and
# signing per member and key derivation vs one Ed25519 signature check, the
# proof-of-work family hashes vs BLAKE2b per byte; the 100-member ring before
# (crypto-reference) and after.
quorvel_bench(crypto-bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/CryptoBench.cpp
  LINKS platform-crypto crypto-reference PkgConfig::SODIUM)
