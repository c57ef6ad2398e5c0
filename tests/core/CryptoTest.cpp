/*
 * Checks the buffer cipher, the digests, the key derivation and the wrapped pass phrase form
 * against literal values and against mcryptref. A sealed buffer is a 32-byte vector followed by
 * ciphertext and carries no check of its own, so a wrong key shows up as different bytes, not as a
 * failure. The random source and the wrapping word are shared state; scoped guards replace them
 * and put the old value back. With CountingBytes installed the vector is known, and whole outputs
 * can be compared.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "core/Crypto.h"
#include "core/McryptReference.h"

using mcryptref::Bytes;
using mcryptref::FromHex;

namespace {

// Puts a random source in for one test and restores the previous one.
class ScopedRandomSource {
public:
    // SetRandomSource hands back the source it replaces, so saving and installing are one step;
    // the destructor gives it back the same way.
    explicit ScopedRandomSource(RandomSource source) : m_previous(SetRandomSource(std::move(source))) {}
    ~ScopedRandomSource() { SetRandomSource(std::move(m_previous)); }

private:
    RandomSource m_previous;
};

// Every call gives 00 01 02 ...
bool CountingBytes(uint8_t* out, size_t count) {
    // Restarts at zero on each call, so two draws under this source give the same vector.
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(i);
    return true;
}

// Swaps the wrapping word for one scope. The old word is copied in the initialiser list, before
// the constructor body sets the new one; the other order would lose it.
class ScopedWrappingWord {
public:
    explicit ScopedWrappingWord(std::u16string_view word) : m_previous(GetPassphraseWrappingWord()) {
        SetPassphraseWrappingWord(word);
    }
    ~ScopedWrappingWord() { SetPassphraseWrappingWord(m_previous); }

private:
    std::u16string m_previous;
};

// The bytes CountingBytes hands out, so Counting(32) is the vector EncryptBuffer draws while that
// source is installed.
Bytes Counting(size_t count) {
    Bytes b(count);
    CountingBytes(b.data(), count);
    return b;
}

std::string Hex(const uint8_t* p, size_t n) { return BytesToHexStringA(p, static_cast<int>(n)); }

const Bytes kKey = FromHex("603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4");

// "passw0rd" as UTF-16LE; values computed independently with MD5/SHA-1
// (D^1025, D^2049) and libmcrypt (the wrapped form under the built-in word
// with the vector 00 01 .. 1F).
constexpr char16_t kPassphrase[] = u"passw0rd";
const std::string kFileKey = "1B00E4B7012265A868B93106F46B5FC683DDA7BAFCE41A940E280C631A405852";
// 128 digits: the first 64 are the 32-byte vector, the last 64 the ciphertext.
const std::u16string kWrapped =
    u"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"
    u"A172F32F517FCCBB93A70843F05574D97511D7DA946FF3B513D6356B6A30C8BB";

}  // namespace

// The length must be a positive multiple of 32 and the capacity at least length + 32, since the
// vector is stored in front: 32 needs 64, and 63 is refused. A false flag passes that pointer as
// null. INT_MAX - 31 is itself a multiple of 32, so it is the sum, one above INT_MAX, that rules
// it out.
TEST(EncryptBuffer, RefusesBadArgumentsAndWritesNothing) {
    struct Case {
        bool input, output, key;
        int length, capacity;
        bool ok;
    } cases[] = {
        {true, true, true, 32, 64, true},       {true, true, true, 96, 128, true},
        {true, true, true, 32, 63, false},      {true, true, true, 0, 64, false},
        {true, true, true, 31, 64, false},      {true, true, true, 33, 96, false},
        {true, true, true, -32, 64, false},     {false, true, true, 32, 64, false},
        {true, false, true, 32, 64, false},     {true, true, false, 32, 64, false},
        // length + 32 does not fit an int: refused, not wrapped around.
        {true, true, true, INT_MAX - 31, INT_MAX, false},
    };
    const Bytes plain = Counting(128);
    for (const auto& c : cases) {
        // Larger than the biggest accepted output of 128 bytes. A refused call must leave the EE
        // fill as it was, including the space for the vector.
        Bytes out(160, 0xEE);
        const bool ok = EncryptBuffer(c.input ? plain.data() : nullptr, c.output ? out.data() : nullptr, c.length,
                                      c.capacity, c.key ? kKey.data() : nullptr);
        EXPECT_EQ(ok, c.ok) << c.length << " " << c.capacity;
        if (!c.ok) {
            EXPECT_EQ(out, Bytes(160, 0xEE)) << c.length << " " << c.capacity;
        }
    }
}

// The length must be a multiple of 32 and at least 64, vector plus one block, and the capacity at
// least length - 32. 80 fails on the multiple alone: its 48 bytes would fit in 64.
TEST(DecryptBuffer, RefusesBadArguments) {
    struct Case {
        bool input, output, key;
        int length, capacity;
        bool ok;
    } cases[] = {
        {true, true, true, 64, 32, true},     {true, true, true, 128, 96, true},  {true, true, true, 64, 31, false},
        {true, true, true, 32, 32, false},    {true, true, true, 63, 32, false},  {true, true, true, 80, 64, false},
        {true, true, true, -64, 32, false},   {false, true, true, 64, 32, false}, {true, false, true, 64, 32, false},
        {true, true, false, 64, 32, false},
    };
    // Not real ciphertext. The accepted cases still return true, since nothing in the buffer says
    // whether the key fits.
    const Bytes sealed = Counting(128);
    for (const auto& c : cases) {
        Bytes out(128);
        EXPECT_EQ(DecryptBuffer(c.input ? sealed.data() : nullptr, c.output ? out.data() : nullptr, c.length,
                                c.capacity, c.key ? kKey.data() : nullptr),
                  c.ok)
            << c.length << " " << c.capacity;
    }
}

// The whole buffer byte for byte: the vector drawn, then libmcrypt's CBC
// ciphertext chained from it.
TEST(EncryptBuffer, FormatIsVectorThenCbcCiphertext) {
    ScopedRandomSource random(CountingBytes);
    Bytes plain(96);
    // i * 7 cut to a byte takes no value twice in 96 steps, so the three 32-byte blocks differ and
    // a swapped or repeated block would show.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(0xA0 ^ (i * 7));
    Bytes sealed(128);
    ASSERT_TRUE(EncryptBuffer(plain.data(), sealed.data(), 96, 128, kKey.data()));
    Bytes want = Counting(32);
    const Bytes cipher = mcryptref::Crypt(true, "cbc", kKey, Counting(32), plain);
    want.insert(want.end(), cipher.begin(), cipher.end());
    EXPECT_EQ(sealed, want);

    Bytes back(96);
    ASSERT_TRUE(DecryptBuffer(sealed.data(), back.data(), 128, 96, kKey.data()));
    EXPECT_EQ(back, plain);
}

TEST(EncryptBuffer, FreshVectorEveryCallAndWrongKeyGoesUnnoticed) {
    const Bytes plain(32, 0x5A);
    Bytes a(64), b(64);
    ASSERT_TRUE(EncryptBuffer(plain.data(), a.data(), 32, 64, kKey.data()));
    ASSERT_TRUE(EncryptBuffer(plain.data(), b.data(), 32, 64, kKey.data()));
    EXPECT_NE(Bytes(a.begin(), a.begin() + 32), Bytes(b.begin(), b.begin() + 32));
    EXPECT_NE(Bytes(a.begin() + 32, a.end()), Bytes(b.begin() + 32, b.end()));
    for (const Bytes* sealed : {&a, &b}) {
        Bytes back(32);
        ASSERT_TRUE(DecryptBuffer(sealed->data(), back.data(), 64, 32, kKey.data()));
        EXPECT_EQ(back, plain);
    }

    Bytes otherKey = kKey;
    // One flipped key bit gives other plaintext, yet the call succeeds. A caller that must notice
    // needs a check of its own, as the encrypted file header has.
    otherKey[0] ^= 1;
    Bytes wrong(32);
    EXPECT_TRUE(DecryptBuffer(a.data(), wrong.data(), 64, 32, otherKey.data()));
    EXPECT_NE(wrong, plain);
}

TEST(EncryptBuffer, FailsWhenNoRandomBytes) {
    // A source that fails must make the encryption fail too; going on would seal data under a
    // vector nobody drew.
    ScopedRandomSource random([](uint8_t*, size_t) { return false; });
    const Bytes plain(32);
    Bytes out(64);
    EXPECT_FALSE(EncryptBuffer(plain.data(), out.data(), 32, 64, kKey.data()));
    uint8_t b[4];
    EXPECT_FALSE(GenerateRandomBytes(b, sizeof b));
}

TEST(Digests, KnownInputsInUpperCase) {
    // A null pointer gives an empty string even at length 0, while an empty but valid string gives
    // the digest of no bytes. The 56-byte input leaves too little room in a 64-byte block for
    // padding and length, so both digests run a second block.
    struct Case {
        const char* data;
        int length;
        const char* md5;
        const char* sha1;
    } cases[] = {
        {"", 0, "D41D8CD98F00B204E9800998ECF8427E", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"abc", 3, "900150983CD24FB0D6963F7D28E17F72", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 56, "8215EF0796A20BCAAAE116D3876C664A",
         "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        {nullptr, 0, "", ""},
        {"abc", -1, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ComputeMD5Hex(c.data, c.length), c.md5) << c.length;
        EXPECT_EQ(ComputeSHA1Hex(c.data, c.length), c.sha1) << c.length;
    }
}

TEST(Digests, BytesToHexString) {
    const uint8_t bytes[] = {0x00, 0xAB, 0x7F, 0x10, 0xFF};
    EXPECT_EQ(BytesToHexStringA(bytes, 5), "00AB7F10FF");
    EXPECT_EQ(BytesToHexStringA(bytes, 1), "00");
    EXPECT_EQ(BytesToHexStringA(bytes, 0), "");
    EXPECT_EQ(BytesToHexStringA(bytes, -1), "");
    EXPECT_EQ(BytesToHexStringA(nullptr, 5), "");
}

TEST(DeriveKey, FirstBytesOfMd5ThenSha1) {
    uint8_t out[32];
    ASSERT_TRUE(DeriveKey("abc", 3, out));
    // 14 bytes of the MD5 (up to 28E1, leaving out 7F72), then 18 of the SHA-1 (leaving out D89D),
    // 32 in all.
    EXPECT_EQ(Hex(out, 32), "900150983CD24FB0D6963F7D28E1A9993E364706816ABA3E25717850C26C9CD0");
    ASSERT_TRUE(DeriveKey("", 0, out));
    EXPECT_EQ(Hex(out, 32), "D41D8CD98F00B204E9800998ECF8DA39A3EE5E6B4B0D3255BFEF95601890AFD8");

    // In place: D(D("abc")).
    uint8_t twice[32];
    ASSERT_TRUE(DeriveKey("abc", 3, twice));
    uint8_t copy[32];
    std::memcpy(copy, twice, 32);
    ASSERT_TRUE(DeriveKey(twice, 32, twice));
    ASSERT_TRUE(DeriveKey(copy, 32, copy));
    EXPECT_EQ(Hex(twice, 32), Hex(copy, 32));
    EXPECT_NE(Hex(twice, 32), "900150983CD24FB0D6963F7D28E1A9993E364706816ABA3E25717850C26C9CD0");

    // The byte 0x77 prints as two sevens, so 64 of them show that the refused calls wrote nothing.
    std::memset(out, 0x77, sizeof out);
    EXPECT_FALSE(DeriveKey(nullptr, 3, out));
    EXPECT_FALSE(DeriveKey("abc", -1, out));
    EXPECT_FALSE(DeriveKey("abc", 3, nullptr));
    EXPECT_EQ(Hex(out, 32), std::string(64, '7'));
}

// Pins the built-in wrapping word: forms wrapped today must keep unwrapping.
TEST(Passphrase, WrappedFormIsPinned) {
    {
        // The vector is 00 to 1F for this block alone. Unwrapping outside it still works because
        // the vector travels in the text.
        ScopedRandomSource random(CountingBytes);
        EXPECT_EQ(WrapPassphrase(kPassphrase), kWrapped);
    }
    auto key = UnwrapPassphraseKey(kWrapped);
    ASSERT_TRUE(key);
    EXPECT_EQ(Hex(key->bytes, 32), kFileKey);
    EXPECT_EQ(GetPassphraseWrappingWord().size(), 9u);
}

TEST(Passphrase, WrapAndUnwrap) {
    // Five characters is the shortest pass phrase accepted: four give an empty string, and the
    // five further down give a form of full length.
    EXPECT_EQ(WrapPassphrase(u"abcd"), u"");
    EXPECT_EQ(WrapPassphrase(u""), u"");
    const std::u16string a = WrapPassphrase(kPassphrase), b = WrapPassphrase(kPassphrase);
    ASSERT_EQ(a.size(), 128u);
    EXPECT_EQ(a.find_first_not_of(u"0123456789ABCDEF"), std::u16string::npos);
    EXPECT_NE(a, b);
    for (const auto& wrapped : {a, b}) {
        auto key = UnwrapPassphraseKey(wrapped);
        ASSERT_TRUE(key);
        EXPECT_EQ(Hex(key->bytes, 32), kFileKey);
    }

    const std::u16string five = WrapPassphrase(u"abcde");
    ASSERT_EQ(five.size(), 128u);
    auto fiveKey = UnwrapPassphraseKey(five);
    ASSERT_TRUE(fiveKey);
    EXPECT_NE(Hex(fiveKey->bytes, 32), kFileKey);

    // Either letter case is read.
    std::u16string lower = kWrapped;
    for (auto& c : lower)
        if (c >= u'A' && c <= u'F') c = static_cast<char16_t>(c - u'A' + u'a');
    auto lowerKey = UnwrapPassphraseKey(lower);
    ASSERT_TRUE(lowerKey);
    EXPECT_EQ(Hex(lowerKey->bytes, 32), kFileKey);
}

TEST(Passphrase, DamagedWrappedForms) {
    EXPECT_FALSE(UnwrapPassphraseKey(kWrapped.substr(0, 127)));
    EXPECT_FALSE(UnwrapPassphraseKey(kWrapped + u"0"));
    EXPECT_FALSE(UnwrapPassphraseKey(u""));

    // A changed digit cannot be detected: it gives a key, the wrong one. A
    // character that is not a digit gives none, since no wrapped form holds
    // one and a key that no pass phrase gives would make a backup that can
    // never be restored.
    struct Case {
        // Positions below 64 fall in the vector, the others in the ciphertext. U+0660 is a digit
        // in Unicode but not a hexadecimal one, and the embedded null leaves the length at 128, so
        // the characters themselves have to be tested.
        size_t at;
        char16_t c;
        bool key;
    } cases[] = {{0, u'F', true},   {70, u'0', true},  {127, u'C', true}, {100, u'x', false},
                 {64, u'#', false}, {0, u' ', false},  {127, u'g', false}, {5, u'\u0660', false},
                 {9, u'\0', false}};
    for (const auto& c : cases) {
        std::u16string damaged = kWrapped;
        damaged[c.at] = c.c;
        auto key = UnwrapPassphraseKey(damaged);
        ASSERT_EQ(key != nullptr, c.key) << c.at;
        if (key) {
            EXPECT_NE(Hex(key->bytes, 32), kFileKey) << c.at;
        }
    }
}

TEST(Passphrase, FileKeyDoesNotDependOnTheWrappingWord) {
    std::u16string wrappedElsewhere;
    {
        ScopedWrappingWord word(u"OtherWord");
        EXPECT_EQ(GetPassphraseWrappingWord(), u"OtherWord");
        wrappedElsewhere = WrapPassphrase(kPassphrase);
        auto key = UnwrapPassphraseKey(wrappedElsewhere);
        ASSERT_TRUE(key);
        EXPECT_EQ(Hex(key->bytes, 32), kFileKey);
        // A form wrapped under the built-in word needs that word back.
        auto wrong = UnwrapPassphraseKey(kWrapped);
        // A key comes back even so, because the form has no check that the word is the right one.
        ASSERT_TRUE(wrong);
        EXPECT_NE(Hex(wrong->bytes, 32), kFileKey);
    }
    SetPassphraseWrappingWord(u"");  // the default again
    auto key = UnwrapPassphraseKey(kWrapped);
    ASSERT_TRUE(key);
    EXPECT_EQ(Hex(key->bytes, 32), kFileKey);
    auto wrong = UnwrapPassphraseKey(wrappedElsewhere);
    ASSERT_TRUE(wrong);
    EXPECT_NE(Hex(wrong->bytes, 32), kFileKey);
}
