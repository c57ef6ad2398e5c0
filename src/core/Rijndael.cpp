#include "core/Rijndael.h"

#include "core/RijndaelKernels.h"

#include <openssl/crypto.h>

#include <bit>
#include <cstring>
#include <stdexcept>

namespace {

// --- tables, computed at compile time ---------------------------------------

constexpr uint8_t GfMul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
        b >>= 1;
    }
    return r;
}

constexpr uint8_t Rotl8(uint8_t x, int s) { return static_cast<uint8_t>((x << s) | (x >> (8 - s))); }

struct Tables {
    uint32_t te[4][256];  // SubBytes and MixColumns of one byte, for each row
    uint32_t td[4][256];  // InvSubBytes and InvMixColumns of one byte, for each row
    uint8_t sbox[256];
    uint8_t inv[256];
};

constexpr Tables MakeTables() {
    Tables t{};
    // Walk the multiplicative group with generator 3: p runs over all non-zero
    // elements while q holds its inverse, which the affine map turns into S(p).
    uint8_t p = 1, q = 1;
    do {
        p = static_cast<uint8_t>(p ^ (p << 1) ^ ((p & 0x80) ? 0x1B : 0));
        q = static_cast<uint8_t>(q ^ (q << 1));
        q = static_cast<uint8_t>(q ^ (q << 2));
        q = static_cast<uint8_t>(q ^ (q << 4));
        if (q & 0x80) q ^= 0x09;
        const uint8_t x = q ^ Rotl8(q, 1) ^ Rotl8(q, 2) ^ Rotl8(q, 3) ^ Rotl8(q, 4);
        t.sbox[p] = static_cast<uint8_t>(x ^ 0x63);
    } while (p != 1);
    t.sbox[0] = 0x63;
    for (int i = 0; i < 256; ++i) t.inv[t.sbox[i]] = static_cast<uint8_t>(i);
    for (int i = 0; i < 256; ++i) {
        const uint8_t s = t.sbox[i];
        const uint32_t e = (uint32_t{GfMul(s, 2)} << 24) | (uint32_t{s} << 16) | (uint32_t{s} << 8) | GfMul(s, 3);
        const uint8_t v = t.inv[i];
        const uint32_t d = (uint32_t{GfMul(v, 14)} << 24) | (uint32_t{GfMul(v, 9)} << 16) |
                           (uint32_t{GfMul(v, 13)} << 8) | GfMul(v, 11);
        for (int r = 0; r < 4; ++r) {
            t.te[r][i] = std::rotr(e, 8 * r);
            t.td[r][i] = std::rotr(d, 8 * r);
        }
    }
    return t;
}

alignas(64) constexpr Tables kT = MakeTables();

constexpr int kNb = CRijndael::kBlockSize / 4;
constexpr int kNr = CRijndael::kRounds;
using RoundKeys = uint32_t[kNr + 1][kNb];

// Row shifts for eight columns: row r of output column j comes from column
// j + C_r (encryption) or j - C_r (decryption), with C = 1, 3, 4.
constexpr int kE1 = 1, kE2 = 3, kE3 = 4;
constexpr int kD1 = kNb - 1, kD2 = kNb - 3, kD3 = kNb - 4;

inline uint32_t Load(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    return v;
}

inline void Store(uint8_t* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

inline uint32_t SubWord(uint32_t w) {
    return (uint32_t{kT.sbox[w >> 24]} << 24) | (uint32_t{kT.sbox[(w >> 16) & 0xFF]} << 16) |
           (uint32_t{kT.sbox[(w >> 8) & 0xFF]} << 8) | kT.sbox[w & 0xFF];
}

inline uint32_t InvMixColumn(uint32_t w) {
    // td already holds InvSubBytes: undo it with S first.
    return kT.td[0][kT.sbox[w >> 24]] ^ kT.td[1][kT.sbox[(w >> 16) & 0xFF]] ^ kT.td[2][kT.sbox[(w >> 8) & 0xFF]] ^
           kT.td[3][kT.sbox[w & 0xFF]];
}

inline void EncryptState(const RoundKeys& rk, uint32_t s[kNb]) {
    uint32_t a[kNb], b[kNb];
#pragma GCC unroll 8
    for (int j = 0; j < kNb; ++j) a[j] = s[j] ^ rk[0][j];
    for (int r = 1; r < kNr; ++r) {
#pragma GCC unroll 8
        for (int j = 0; j < kNb; ++j) {
            b[j] = kT.te[0][a[j] >> 24] ^ kT.te[1][(a[(j + kE1) % kNb] >> 16) & 0xFF] ^
                   kT.te[2][(a[(j + kE2) % kNb] >> 8) & 0xFF] ^ kT.te[3][a[(j + kE3) % kNb] & 0xFF] ^ rk[r][j];
        }
#pragma GCC unroll 8
        for (int j = 0; j < kNb; ++j) a[j] = b[j];
    }
#pragma GCC unroll 8
    for (int j = 0; j < kNb; ++j) {
        s[j] = ((uint32_t{kT.sbox[a[j] >> 24]} << 24) | (uint32_t{kT.sbox[(a[(j + kE1) % kNb] >> 16) & 0xFF]} << 16) |
                (uint32_t{kT.sbox[(a[(j + kE2) % kNb] >> 8) & 0xFF]} << 8) | kT.sbox[a[(j + kE3) % kNb] & 0xFF]) ^
               rk[kNr][j];
    }
}

inline void DecryptState(const RoundKeys& rk, uint32_t s[kNb]) {
    uint32_t a[kNb], b[kNb];
#pragma GCC unroll 8
    for (int j = 0; j < kNb; ++j) a[j] = s[j] ^ rk[0][j];
    for (int r = 1; r < kNr; ++r) {
#pragma GCC unroll 8
        for (int j = 0; j < kNb; ++j) {
            b[j] = kT.td[0][a[j] >> 24] ^ kT.td[1][(a[(j + kD1) % kNb] >> 16) & 0xFF] ^
                   kT.td[2][(a[(j + kD2) % kNb] >> 8) & 0xFF] ^ kT.td[3][a[(j + kD3) % kNb] & 0xFF] ^ rk[r][j];
        }
#pragma GCC unroll 8
        for (int j = 0; j < kNb; ++j) a[j] = b[j];
    }
#pragma GCC unroll 8
    for (int j = 0; j < kNb; ++j) {
        s[j] = ((uint32_t{kT.inv[a[j] >> 24]} << 24) | (uint32_t{kT.inv[(a[(j + kD1) % kNb] >> 16) & 0xFF]} << 16) |
                (uint32_t{kT.inv[(a[(j + kD2) % kNb] >> 8) & 0xFF]} << 8) | kT.inv[a[(j + kD3) % kNb] & 0xFF]) ^
               rk[kNr][j];
    }
}

}  // namespace

CRijndael::CRijndael(bool allowAesInstructions)
    : m_encKeys{},
      m_decKeys{},
      m_encBytes{},
      m_decBytes{},
      m_initialChain{},
      m_chain{},
      m_aesni(allowAesInstructions && rijndael::HasAesInstructions()) {}

CRijndael::~CRijndael() {
    OPENSSL_cleanse(m_encKeys, sizeof m_encKeys);
    OPENSSL_cleanse(m_decKeys, sizeof m_decKeys);
    OPENSSL_cleanse(m_encBytes, sizeof m_encBytes);
    OPENSSL_cleanse(m_decBytes, sizeof m_decBytes);
    OPENSSL_cleanse(m_initialChain, sizeof m_initialChain);
    OPENSSL_cleanse(m_chain, sizeof m_chain);
    m_initialized = false;
}

void CRijndael::MakeKey(const uint8_t* key, const uint8_t* chain) {
    constexpr int kNk = kKeyLength / 4;
    constexpr int kTotal = kNb * (kNr + 1);
    uint32_t w[kTotal];
    for (int i = 0; i < kNk; ++i) w[i] = Load(key + 4 * i);
    uint8_t rcon = 1;
    for (int i = kNk; i < kTotal; ++i) {
        uint32_t t = w[i - 1];
        if (i % kNk == 0) {
            t = SubWord(std::rotl(t, 8)) ^ (uint32_t{rcon} << 24);
            rcon = GfMul(rcon, 2);
        } else if (i % kNk == 4) {
            t = SubWord(t);
        }
        w[i] = w[i - kNk] ^ t;
    }
    for (int r = 0; r <= kNr; ++r)
        for (int j = 0; j < kNb; ++j) m_encKeys[r][j] = w[r * kNb + j];
    OPENSSL_cleanse(w, sizeof w);

    // Equivalent inverse cipher: reversed order, InvMixColumns on the inner rounds.
    for (int j = 0; j < kNb; ++j) {
        m_decKeys[0][j] = m_encKeys[kNr][j];
        m_decKeys[kNr][j] = m_encKeys[0][j];
    }
    for (int r = 1; r < kNr; ++r)
        for (int j = 0; j < kNb; ++j) m_decKeys[r][j] = InvMixColumn(m_encKeys[kNr - r][j]);

    for (int r = 0; r <= kNr; ++r) {
        for (int j = 0; j < kNb; ++j) {
            Store(m_encBytes[r] + 4 * j, m_encKeys[r][j]);
            Store(m_decBytes[r] + 4 * j, m_decKeys[r][j]);
        }
    }

    std::memcpy(m_initialChain, chain, kBlockSize);
    std::memcpy(m_chain, chain, kBlockSize);
    m_initialized = true;
}

void CRijndael::CheckUse(size_t length) const {
    if (!m_initialized) throw std::runtime_error("Object not Initialized");
    if (length % kBlockSize != 0) throw std::runtime_error("Data not multiple of Block Size");
}

void CRijndael::EncryptBlock(const uint8_t* in, uint8_t* out) const {
    CheckUse(0);
    uint32_t s[kNb];
    for (int j = 0; j < kNb; ++j) s[j] = Load(in + 4 * j);
    EncryptState(m_encKeys, s);
    for (int j = 0; j < kNb; ++j) Store(out + 4 * j, s[j]);
}

void CRijndael::DecryptBlock(const uint8_t* in, uint8_t* out) const {
    CheckUse(0);
    uint32_t s[kNb];
    for (int j = 0; j < kNb; ++j) s[j] = Load(in + 4 * j);
    DecryptState(m_decKeys, s);
    for (int j = 0; j < kNb; ++j) Store(out + 4 * j, s[j]);
}

void CRijndael::Encrypt(const uint8_t* in, uint8_t* out, size_t length) {
    CheckUse(length);
    if (m_aesni) {
        rijndael::EncryptCbcAesni(m_encBytes, m_chain, in, out, length);
        return;
    }
    uint32_t c[kNb];
    for (int j = 0; j < kNb; ++j) c[j] = Load(m_chain + 4 * j);
    for (size_t off = 0; off < length; off += kBlockSize) {
        for (int j = 0; j < kNb; ++j) c[j] ^= Load(in + off + 4 * j);
        EncryptState(m_encKeys, c);
        for (int j = 0; j < kNb; ++j) Store(out + off + 4 * j, c[j]);
    }
    for (int j = 0; j < kNb; ++j) Store(m_chain + 4 * j, c[j]);
}

void CRijndael::Decrypt(const uint8_t* in, uint8_t* out, size_t length) {
    CheckUse(length);
    if (m_aesni) {
        rijndael::DecryptCbcAesni(m_decBytes, m_chain, in, out, length);
        return;
    }
    uint32_t prev[kNb];
    for (int j = 0; j < kNb; ++j) prev[j] = Load(m_chain + 4 * j);
    for (size_t off = 0; off < length; off += kBlockSize) {
        uint32_t c[kNb], s[kNb];
        for (int j = 0; j < kNb; ++j) s[j] = c[j] = Load(in + off + 4 * j);
        DecryptState(m_decKeys, s);
        // The ciphertext block is held in c, so out may overwrite in.
        for (int j = 0; j < kNb; ++j) {
            Store(out + off + 4 * j, s[j] ^ prev[j]);
            prev[j] = c[j];
        }
    }
    for (int j = 0; j < kNb; ++j) Store(m_chain + 4 * j, prev[j]);
}
