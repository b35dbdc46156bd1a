#pragma once

// The hashes of the proof-of-work family behind one C signature: `length` bytes
// at `data` in, 32 bytes written to `hash`. Thread-safe (no shared state).

#include <cstddef>

extern "C" {
void hash_extra_jh(const void* data, size_t length, char* hash);
void hash_extra_blake(const void* data, size_t length, char* hash);
void hash_extra_groestl(const void* data, size_t length, char* hash);
}
