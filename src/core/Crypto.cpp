#include "core/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

#include "core/Rijndael.h"
#include "core/Utils.h"
#include "platform/Text.h"

namespace {

constexpr int kBlock = CRijndael::kBlockSize;

// Pass-phrase wrapping: D^1025 of the pass phrase under D^33 of the word;
// the file key takes 1024 more rounds.
constexpr int kPassphraseRounds = 1025;
constexpr int kWrappingWordRounds = 33;
constexpr int kFileKeyRounds = 1024;
constexpr size_t kMinPassphrase = 5;
constexpr size_t kWrappedLength = 128;

// The built-in word; forms wrapped under it must keep unwrapping.
constexpr char16_t kDefaultWrappingWord[] = u"Qb7Wr4pKx";

struct RandomState {
    std::mutex lock;
    RandomSource source;
    std::atomic<bool> replaced{false};
};

RandomState& Random() {
    static RandomState state;
    return state;
}

struct WordSetting {
    std::mutex lock;
    std::u16string value;
};

WordSetting& WrappingWord() {
    static WordSetting setting;
    return setting;
}

void Wipe(std::string& s) {
    OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

void Wipe(std::u16string& s) {
    OPENSSL_cleanse(s.data(), s.size() * sizeof(char16_t));
    s.clear();
}

bool Digest(const EVP_MD* md, const void* data, int length, uint8_t* out, unsigned size) {
    if (!data || length < 0) return false;
    unsigned got = 0;
    return EVP_Digest(data, static_cast<size_t>(length), out, &got, md, nullptr) == 1 && got == size;
}

std::string DigestHex(const EVP_MD* md, const void* data, int length, unsigned size) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    if (!Digest(md, data, length, digest, size)) return {};
    return BytesToHexStringA(digest, static_cast<int>(size));
}

// D with its two digests fetched once. Each EVP_Digest call fetches its
// digest anew under the provider store's lock: for a thousand rounds that
// costs more than the hashing, and every thread that unwraps a key at the
// start of a run queues on that lock.
class KeyDeriver {
public:
    KeyDeriver()
        : m_md5(EVP_MD_fetch(nullptr, "MD5", nullptr)),
          m_sha1(EVP_MD_fetch(nullptr, "SHA1", nullptr)),
          m_ctx(EVP_MD_CTX_new()) {}
    ~KeyDeriver() {
        EVP_MD_CTX_free(m_ctx);
        EVP_MD_free(m_md5);
        EVP_MD_free(m_sha1);
    }
    KeyDeriver(const KeyDeriver&) = delete;
    KeyDeriver& operator=(const KeyDeriver&) = delete;

    // The first 14 bytes of MD5 then the first 18 of SHA-1; out may be data.
    bool Round(const void* data, size_t length, uint8_t* out) {
        if (!data || !m_md5 || !m_sha1 || !m_ctx) return false;
        uint8_t md5[16], sha1[20];
        const bool ok = Hash(m_md5, data, length, md5, sizeof md5) && Hash(m_sha1, data, length, sha1, sizeof sha1);
        if (ok) {
            std::memcpy(out, md5, 14);
            std::memcpy(out + 14, sha1, 18);
        }
        OPENSSL_cleanse(md5, sizeof md5);
        OPENSSL_cleanse(sha1, sizeof sha1);
        return ok;
    }

private:
    bool Hash(const EVP_MD* md, const void* data, size_t length, uint8_t* out, unsigned size) {
        unsigned got = 0;
        return EVP_DigestInit_ex2(m_ctx, md, nullptr) == 1 && EVP_DigestUpdate(m_ctx, data, length) == 1 &&
               EVP_DigestFinal_ex(m_ctx, out, &got) == 1 && got == size;
    }

    EVP_MD* m_md5;
    EVP_MD* m_sha1;
    EVP_MD_CTX* m_ctx;
};

// D applied rounds times, the first time to the data, then to its own result.
bool DeriveKeyRounds(const void* data, size_t length, int rounds, uint8_t* out) {
    KeyDeriver derive;
    if (length > static_cast<size_t>(INT_MAX) || !derive.Round(data, length, out)) return false;
    for (int i = 1; i < rounds; ++i)
        if (!derive.Round(out, kCipherKeySize, out)) return false;
    return true;
}

bool DeriveWrappingKey(uint8_t* out) {
    std::u16string word = GetPassphraseWrappingWord();
    std::string bytes = platform::Utf16ToLeBytes(word);
    const bool ok = DeriveKeyRounds(bytes.data(), bytes.size(), kWrappingWordRounds, out);
    Wipe(bytes);
    Wipe(word);
    return ok;
}

}  // namespace

// --- random bytes ----------------------------------------------------------

bool GenerateRandomBytes(void* out, size_t count) {
    if (!out) return false;
    RandomState& state = Random();
    if (state.replaced.load(std::memory_order_acquire)) {
        RandomSource source;
        {
            std::lock_guard<std::mutex> guard(state.lock);
            source = state.source;
        }
        if (source) return source(static_cast<uint8_t*>(out), count);
    }
    auto* p = static_cast<unsigned char*>(out);
    while (count > 0) {
        const int n = count > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
        if (RAND_bytes(p, n) != 1) return false;
        p += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

RandomSource SetRandomSource(RandomSource source) {
    RandomState& state = Random();
    std::lock_guard<std::mutex> guard(state.lock);
    RandomSource previous = std::move(state.source);
    state.source = std::move(source);
    state.replaced.store(static_cast<bool>(state.source), std::memory_order_release);
    return previous;
}

// --- encrypted buffers -----------------------------------------------------

bool EncryptBuffer(const void* input, void* output, int length, int capacity, const uint8_t* key) {
    if (!input || !output || !key) return false;
    if (length < kBlock || length % kBlock != 0) return false;
    if (int64_t{capacity} < int64_t{length} + kBlock) return false;
    auto* out = static_cast<uint8_t*>(output);
    uint8_t vector[kBlock];
    if (!GenerateRandomBytes(vector, sizeof vector)) return false;
    try {
        CRijndael cipher;
        cipher.MakeKey(key, vector);
        std::memcpy(out, vector, kBlock);
        cipher.Encrypt(static_cast<const uint8_t*>(input), out + kBlock, static_cast<size_t>(length));
    } catch (...) {
        return false;
    }
    return true;
}

bool DecryptBuffer(const void* input, void* output, int length, int capacity, const uint8_t* key) {
    if (!input || !output || !key) return false;
    if (length < 2 * kBlock || length % kBlock != 0) return false;
    if (capacity < length - kBlock) return false;
    const auto* in = static_cast<const uint8_t*>(input);
    uint8_t vector[kBlock];
    std::memcpy(vector, in, kBlock);
    try {
        CRijndael cipher;
        cipher.MakeKey(key, vector);
        cipher.Decrypt(in + kBlock, static_cast<uint8_t*>(output), static_cast<size_t>(length - kBlock));
    } catch (...) {
        return false;
    }
    return true;
}

// --- digests and hex -------------------------------------------------------

std::string ComputeMD5Hex(const void* data, int length) { return DigestHex(EVP_md5(), data, length, 16); }

std::string ComputeSHA1Hex(const void* data, int length) { return DigestHex(EVP_sha1(), data, length, 20); }

std::string BytesToHexStringA(const void* bytes, int length) {
    if (!bytes || length <= 0) return {};
    return BytesToHexString(bytes, static_cast<size_t>(length));
}

// --- keys ------------------------------------------------------------------

SecretKey::~SecretKey() { OPENSSL_cleanse(bytes, sizeof bytes); }

bool DeriveKey(const void* data, int length, uint8_t* out) {
    if (!out || length < 0) return false;
    KeyDeriver derive;
    return derive.Round(data, static_cast<size_t>(length), out);
}

std::u16string WrapPassphrase(std::u16string_view passphrase) {
    if (passphrase.size() < kMinPassphrase) return {};
    SecretKey inner, wrapping;
    std::string bytes = platform::Utf16ToLeBytes(passphrase);
    const bool derived = DeriveKeyRounds(bytes.data(), bytes.size(), kPassphraseRounds, inner.bytes);
    Wipe(bytes);
    if (!derived || !DeriveWrappingKey(wrapping.bytes)) return {};
    uint8_t wrapped[2 * kBlock];
    if (!EncryptBuffer(inner.bytes, wrapped, kCipherKeySize, sizeof wrapped, wrapping.bytes)) return {};
    const std::string hex = BytesToHexString(wrapped, sizeof wrapped);
    if (hex.size() != kWrappedLength) return {};
    return std::u16string(hex.begin(), hex.end());
}

std::unique_ptr<SecretKey> UnwrapPassphraseKey(std::u16string_view wrapped) {
    // Every wrapped form is written in hexadecimal digits: another character
    // would decode to another key, and a backup made with a key that no pass
    // phrase gives could never be restored.
    if (wrapped.size() != kWrappedLength || !IsHexDigits(wrapped)) return nullptr;
    uint8_t bytes[kWrappedLength / 2];
    if (!HexStringToBytes(wrapped, bytes, sizeof bytes)) return nullptr;
    SecretKey wrapping;
    if (!DeriveWrappingKey(wrapping.bytes)) return nullptr;
    auto key = std::make_unique<SecretKey>();
    if (!DecryptBuffer(bytes, key->bytes, sizeof bytes, kCipherKeySize, wrapping.bytes)) return nullptr;
    if (!DeriveKeyRounds(key->bytes, kCipherKeySize, kFileKeyRounds, key->bytes)) return nullptr;
    return key;
}

std::u16string GetPassphraseWrappingWord() {
    WordSetting& setting = WrappingWord();
    std::lock_guard<std::mutex> guard(setting.lock);
    return setting.value.empty() ? std::u16string(kDefaultWrappingWord) : setting.value;
}

void SetPassphraseWrappingWord(std::u16string_view word) {
    WordSetting& setting = WrappingWord();
    std::lock_guard<std::mutex> guard(setting.lock);
    Wipe(setting.value);
    setting.value.assign(word);
}
