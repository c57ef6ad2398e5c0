// The cipher's block loops behind CRijndael: the portable table code and a
// form built on the processor's AES instructions. Both take round keys as
// bytes in state order (column by column, row 0 first) and give the same
// bytes; tests run each of them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rijndael {

constexpr int kBlock = 32;
constexpr int kRounds = 14;
using ByteKeys = uint8_t[kRounds + 1][kBlock];

// The processor has AES-NI, SSSE3 and SSE4.1 (checked once).
bool HasAesInstructions();

// CBC over length bytes (a multiple of 32); chain is read and left as the
// next call's chain. in may equal out. Only with HasAesInstructions().
void EncryptCbcAesni(const ByteKeys& encKeys, uint8_t* chain, const uint8_t* in, uint8_t* out, size_t length);
void DecryptCbcAesni(const ByteKeys& decKeys, uint8_t* chain, const uint8_t* in, uint8_t* out, size_t length);

}  // namespace rijndael
