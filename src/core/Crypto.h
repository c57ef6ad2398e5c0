// The engine's encrypted buffers, digests, key derivation and pass-phrase
// wrapping. Nothing here logs, and nothing keeps state between calls except
// the two process-wide settings below; every function may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

constexpr int kCipherKeySize = 32;

// --- random bytes ----------------------------------------------------------

// Fills count bytes; false on failure.
using RandomSource = std::function<bool(uint8_t* out, size_t count)>;

// Cryptographic random bytes: the operating system's generator (OpenSSL's
// RAND_bytes) unless a test has put in its own source.
bool GenerateRandomBytes(void* out, size_t count);
// Test hook: replaces the random source of the process (an empty function
// restores the generator) and returns the previous one. Formats that carry
// random vectors can then be pinned byte for byte.
RandomSource SetRandomSource(RandomSource source);

// --- encrypted buffers -----------------------------------------------------

// Output: a fresh 32-byte random vector, then the Rijndael-256 CBC ciphertext
// of the length input bytes chained from it (length + 32 bytes). Refuses null
// pointers, a length below 32 or not a multiple of 32 and a capacity below
// length + 32. No padding, no authentication. Input and output must not overlap.
bool EncryptBuffer(const void* input, void* output, int length, int capacity, const uint8_t* key);
// The reverse: input bytes 0-31 are the vector; the output is length - 32
// bytes. Refuses null pointers, a length below 64 or not a multiple of 32 and
// a capacity below length - 32. A wrong key is not detected (other bytes, true).
bool DecryptBuffer(const void* input, void* output, int length, int capacity, const uint8_t* key);

// --- digests and hex -------------------------------------------------------

// 32 (MD5) or 40 (SHA-1) upper-case hexadecimal characters; empty for a null
// pointer, a negative length or a failing digest. Length 0 digests nothing.
std::string ComputeMD5Hex(const void* data, int length);
std::string ComputeSHA1Hex(const void* data, int length);
// Upper case, two characters per byte; empty for null or a length below 1.
std::string BytesToHexStringA(const void* bytes, int length);

// --- keys ------------------------------------------------------------------

// A 32-byte key that overwrites itself when destroyed.
struct SecretKey {
    uint8_t bytes[kCipherKeySize] = {};
    SecretKey() = default;
    ~SecretKey();
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
};

// D(x): the first 14 bytes of MD5(x) followed by the first 18 bytes of
// SHA-1(x). out may be the input itself; it is written only on success.
bool DeriveKey(const void* data, int length, uint8_t* out);

// The 128-character upper-case hexadecimal wrapped form of a pass phrase of
// at least 5 UTF-16 code units: the encrypted buffer of D^1025(pass phrase)
// under D^33(wrapping word). Empty on any failure.
std::u16string WrapPassphrase(std::u16string_view passphrase);
// The file key D^1024(unwrapped bytes) = D^2049(pass phrase), or null when
// the text is not 128 hexadecimal digits (of either case) or a step fails.
std::unique_ptr<SecretKey> UnwrapPassphraseKey(std::u16string_view wrapped);

// The word the wrapping key is derived from: a setting of the installation
// whose default is the built-in word, so forms wrapped before still unwrap.
// An empty value restores the default.
std::u16string GetPassphraseWrappingWord();
void SetPassphraseWrappingWord(std::u16string_view word);
