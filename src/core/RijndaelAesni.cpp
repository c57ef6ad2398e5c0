// The 32-byte block on AES instructions. The state's eight columns are two
// 16-byte halves, columns 0-3 and 4-7. AESENC and AESDEC shift the rows of
// four columns; ahead of each round one byte shuffle per half and source
// moves every byte to where that shift carries it onto its place under the
// eight-column shift (by 1, 3 and 4). SubBytes, MixColumns and the round key
// act on bytes and columns alone, so the halves then round as AES does.
// CBC decryption needs no previous output, so it works on four blocks at a
// time to keep the AES units busy.
#include "core/RijndaelKernels.h"

#include <immintrin.h>

namespace rijndael {

namespace {

constexpr int kShift[4] = {0, 1, 3, 4};

// Shuffle masks: for output half h, the bytes taken from the low (source 0)
// or high (source 1) input half; 0x80 clears the byte.
struct Masks {
    alignas(16) uint8_t m[2][2][16];  // [output half][source half]
};

constexpr Masks MakeMasks(bool encrypt) {
    Masks masks{};
    for (int h = 0; h < 2; ++h) {
        for (int j = 0; j < 4; ++j) {
            for (int r = 0; r < 4; ++r) {
                // Encrypting, AESENC shifts row r left by r within the half:
                // place there the byte the eight-column shift wants r columns
                // later. Decrypting, the same the other way.
                const int within = encrypt ? (j - r + 4) % 4 : (j + r) % 4;
                const int column = encrypt ? (4 * h + within + kShift[r]) % 8 : (4 * h + within - kShift[r] + 8) % 8;
                const int source = 4 * column + r;
                masks.m[h][0][4 * j + r] = source < 16 ? static_cast<uint8_t>(source) : 0x80;
                masks.m[h][1][4 * j + r] = source >= 16 ? static_cast<uint8_t>(source - 16) : 0x80;
            }
        }
    }
    return masks;
}

alignas(16) constexpr Masks kEncMasks = MakeMasks(true);
alignas(16) constexpr Masks kDecMasks = MakeMasks(false);

#define AES_TARGET __attribute__((target("aes,ssse3,sse4.1")))

struct Shuffle {
    __m128i lo0, lo1, hi0, hi1;
    AES_TARGET explicit Shuffle(const Masks& m)
        : lo0(_mm_load_si128(reinterpret_cast<const __m128i*>(m.m[0][0]))),
          lo1(_mm_load_si128(reinterpret_cast<const __m128i*>(m.m[0][1]))),
          hi0(_mm_load_si128(reinterpret_cast<const __m128i*>(m.m[1][0]))),
          hi1(_mm_load_si128(reinterpret_cast<const __m128i*>(m.m[1][1]))) {}
};

AES_TARGET inline void Permute(const Shuffle& s, __m128i& a, __m128i& b) {
    const __m128i lo = _mm_or_si128(_mm_shuffle_epi8(a, s.lo0), _mm_shuffle_epi8(b, s.lo1));
    const __m128i hi = _mm_or_si128(_mm_shuffle_epi8(a, s.hi0), _mm_shuffle_epi8(b, s.hi1));
    a = lo;
    b = hi;
}

AES_TARGET inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
AES_TARGET inline void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

struct Keys {
    __m128i k[kRounds + 1][2];
    AES_TARGET explicit Keys(const ByteKeys& bytes) {
        for (int r = 0; r <= kRounds; ++r) {
            k[r][0] = Load(bytes[r]);
            k[r][1] = Load(bytes[r] + 16);
        }
    }
    // Registers are the caller's to clear; this copy is wiped on the way out.
    AES_TARGET ~Keys() {
        for (auto& round : k) round[0] = round[1] = _mm_setzero_si128();
        asm volatile("" : : "r"(k) : "memory");
    }
};

}  // namespace

bool HasAesInstructions() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("aes") && __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
    }();
    return has;
}

AES_TARGET void EncryptCbcAesni(const ByteKeys& encKeys, uint8_t* chain, const uint8_t* in, uint8_t* out,
                                size_t length) {
    const Keys keys(encKeys);
    const Shuffle shuffle(kEncMasks);
    __m128i a = Load(chain), b = Load(chain + 16);
    for (size_t off = 0; off < length; off += kBlock) {
        a = _mm_xor_si128(_mm_xor_si128(a, Load(in + off)), keys.k[0][0]);
        b = _mm_xor_si128(_mm_xor_si128(b, Load(in + off + 16)), keys.k[0][1]);
        for (int r = 1; r < kRounds; ++r) {
            Permute(shuffle, a, b);
            a = _mm_aesenc_si128(a, keys.k[r][0]);
            b = _mm_aesenc_si128(b, keys.k[r][1]);
        }
        Permute(shuffle, a, b);
        a = _mm_aesenclast_si128(a, keys.k[kRounds][0]);
        b = _mm_aesenclast_si128(b, keys.k[kRounds][1]);
        Store(out + off, a);
        Store(out + off + 16, b);
    }
    Store(chain, a);
    Store(chain + 16, b);
}

AES_TARGET void DecryptCbcAesni(const ByteKeys& decKeys, uint8_t* chain, const uint8_t* in, uint8_t* out,
                                size_t length) {
    constexpr int kWays = 4;
    const Keys keys(decKeys);
    const Shuffle shuffle(kDecMasks);
    __m128i prevA = Load(chain), prevB = Load(chain + 16);
    size_t off = 0;
    for (; off + kWays * kBlock <= length; off += kWays * kBlock) {
        __m128i ca[kWays], cb[kWays], a[kWays], b[kWays];
        // Every ciphertext block is read before any output is written, so
        // out may overwrite in.
        for (int w = 0; w < kWays; ++w) {
            ca[w] = Load(in + off + w * kBlock);
            cb[w] = Load(in + off + w * kBlock + 16);
            a[w] = _mm_xor_si128(ca[w], keys.k[0][0]);
            b[w] = _mm_xor_si128(cb[w], keys.k[0][1]);
        }
        for (int r = 1; r < kRounds; ++r) {
            for (int w = 0; w < kWays; ++w) {
                Permute(shuffle, a[w], b[w]);
                a[w] = _mm_aesdec_si128(a[w], keys.k[r][0]);
                b[w] = _mm_aesdec_si128(b[w], keys.k[r][1]);
            }
        }
        for (int w = 0; w < kWays; ++w) {
            Permute(shuffle, a[w], b[w]);
            a[w] = _mm_aesdeclast_si128(a[w], keys.k[kRounds][0]);
            b[w] = _mm_aesdeclast_si128(b[w], keys.k[kRounds][1]);
        }
        for (int w = 0; w < kWays; ++w) {
            Store(out + off + w * kBlock, _mm_xor_si128(a[w], w == 0 ? prevA : ca[w - 1]));
            Store(out + off + w * kBlock + 16, _mm_xor_si128(b[w], w == 0 ? prevB : cb[w - 1]));
        }
        prevA = ca[kWays - 1];
        prevB = cb[kWays - 1];
    }
    for (; off < length; off += kBlock) {
        const __m128i ca = Load(in + off), cb = Load(in + off + 16);
        __m128i a = _mm_xor_si128(ca, keys.k[0][0]), b = _mm_xor_si128(cb, keys.k[0][1]);
        for (int r = 1; r < kRounds; ++r) {
            Permute(shuffle, a, b);
            a = _mm_aesdec_si128(a, keys.k[r][0]);
            b = _mm_aesdec_si128(b, keys.k[r][1]);
        }
        Permute(shuffle, a, b);
        a = _mm_aesdeclast_si128(a, keys.k[kRounds][0]);
        b = _mm_aesdeclast_si128(b, keys.k[kRounds][1]);
        Store(out + off, _mm_xor_si128(a, prevA));
        Store(out + off + 16, _mm_xor_si128(b, prevB));
        prevA = ca;
        prevB = cb;
    }
    Store(chain, prevA);
    Store(chain + 16, prevB);
}

}  // namespace rijndael
