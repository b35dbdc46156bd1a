#pragma once

// The ChaCha stream cipher in its original layout: 256-bit key, 64-bit IV and a
// 64-bit block counter that starts at 0 on every call.

#include <cstddef>
#include <cstdint>

// Writes `length` bytes to `cipher`: the input XORed with the key stream of
// `doubleRounds` double rounds (4 for ChaCha8, 10 for ChaCha20). Encryption and
// decryption are the same call. `data` and `cipher` may be the same buffer.
// REQUIRES: key points to 32 bytes, iv to 8, cipher to `length` writable bytes.
void chacha(size_t doubleRounds, const void* data, size_t length, const void* key, const void* iv,
            char* cipher);
