# Crypto speed goals, as ratios against libsodium measured in the same run:
# ring verification vs the scalar multiplications it needs, the proof-of-work
# family hashes vs BLAKE2b per byte.
quorvel_bench(crypto-bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/CryptoBench.cpp
  LINKS platform-crypto crypto-reference PkgConfig::SODIUM)
