#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>

#include "core/Rijndael.h"
#include "core/RijndaelKernels.h"
#include "core/McryptReference.h"

using mcryptref::Bytes;
using mcryptref::FromHex;

namespace {

Bytes RandomBytes(std::mt19937& rng, size_t count) {
    Bytes out(count);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

std::string ThrownText(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// Each CBC test runs on both block loops: the portable one and, where the
// processor has them, the one on AES instructions.
class RijndaelPath : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam() && !rijndael::HasAesInstructions()) GTEST_SKIP() << "no AES instructions here";
    }
    bool Aes() const { return GetParam(); }
};

}  // namespace

// Published vector for a 256-bit block and key (Gladman's set); libmcrypt
// must agree with it too, or the comparisons below would prove nothing.
TEST(Rijndael, KnownAnswerBlock) {
    const Bytes key = FromHex("2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe");
    const Bytes plain = FromHex("3243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c8");
    const Bytes cipher = FromHex("a49406115dfb30a40418aafa4869b7c6a886ff31602a7dd19c889dc64f7e4e7a");
    EXPECT_EQ(mcryptref::Crypt(true, "ecb", key, {}, plain), cipher);

    CRijndael r;
    const Bytes zero(32, 0);
    r.MakeKey(key.data(), zero.data());
    Bytes out(32);
    r.EncryptBlock(plain.data(), out.data());
    EXPECT_EQ(out, cipher);
    r.DecryptBlock(cipher.data(), out.data());
    EXPECT_EQ(out, plain);
    // With a zero chain, one CBC block is the plain block cipher.
    r.Encrypt(plain.data(), out.data(), 32);
    EXPECT_EQ(out, cipher);
}

TEST_P(RijndaelPath, MatchesLibmcryptOnManyKeysAndLengths) {
    std::mt19937 rng(20240611);
    std::vector<Bytes> keys = {Bytes(32, 0x00), Bytes(32, 0xFF)};
    Bytes counting(32);
    for (int i = 0; i < 32; ++i) counting[i] = static_cast<uint8_t>(i);
    keys.push_back(counting);
    for (int i = 0; i < 5; ++i) keys.push_back(RandomBytes(rng, 32));

    for (size_t k = 0; k < keys.size(); ++k) {
        const Bytes& key = keys[k];
        for (size_t blocks : {1u, 2u, 3u, 4u, 5u, 8u, 33u}) {
            const Bytes iv = RandomBytes(rng, 32);
            const Bytes plain = RandomBytes(rng, 32 * blocks);
            const Bytes want = mcryptref::Crypt(true, "cbc", key, iv, plain);

            Bytes got(plain.size());
            CRijndael enc(Aes());
            EXPECT_EQ(enc.UsesAesInstructions(), Aes());
            enc.MakeKey(key.data(), iv.data());
            enc.Encrypt(plain.data(), got.data(), plain.size());
            EXPECT_EQ(got, want) << "key " << k << ", " << blocks << " blocks";

            Bytes back(plain.size());
            CRijndael dec(Aes());
            dec.MakeKey(key.data(), iv.data());
            dec.Decrypt(want.data(), back.data(), want.size());
            EXPECT_EQ(back, plain) << "key " << k << ", " << blocks << " blocks";
            EXPECT_EQ(mcryptref::Crypt(false, "cbc", key, iv, got), plain);
        }

        // Single blocks without chaining, both ways.
        CRijndael ecb;
        const Bytes zero(32, 0);
        ecb.MakeKey(key.data(), zero.data());
        const Bytes block = RandomBytes(rng, 32);
        Bytes out(32);
        ecb.EncryptBlock(block.data(), out.data());
        EXPECT_EQ(out, mcryptref::Crypt(true, "ecb", key, {}, block)) << "key " << k;
        ecb.DecryptBlock(block.data(), out.data());
        EXPECT_EQ(out, mcryptref::Crypt(false, "ecb", key, {}, block)) << "key " << k;
    }
}

TEST_P(RijndaelPath, ChainCarriesOverCallsAndWorksInPlace) {
    std::mt19937 rng(7);
    const Bytes key = RandomBytes(rng, 32), iv = RandomBytes(rng, 32), plain = RandomBytes(rng, 32 * 5);
    const Bytes want = mcryptref::Crypt(true, "cbc", key, iv, plain);

    CRijndael enc(Aes());
    enc.MakeKey(key.data(), iv.data());
    Bytes split(plain.size());
    enc.Encrypt(plain.data(), split.data(), 32);
    enc.Encrypt(plain.data() + 32, split.data() + 32, 0);
    enc.Encrypt(plain.data() + 32, split.data() + 32, plain.size() - 32);
    EXPECT_EQ(split, want);

    CRijndael dec(Aes());
    dec.MakeKey(key.data(), iv.data());
    Bytes inPlace = want;
    dec.Decrypt(inPlace.data(), inPlace.data(), 64);
    dec.Decrypt(inPlace.data() + 64, inPlace.data() + 64, inPlace.size() - 64);
    EXPECT_EQ(inPlace, plain);

    CRijndael enc2(Aes());
    enc2.MakeKey(key.data(), iv.data());
    inPlace = plain;
    enc2.Encrypt(inPlace.data(), inPlace.data(), inPlace.size());
    EXPECT_EQ(inPlace, want);
}

INSTANTIATE_TEST_SUITE_P(Paths, RijndaelPath, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "AesInstructions" : "Portable");
                         });

// Both loops give the same bytes on random keys and data of many lengths,
// in calls split at random places (the decryption loop works on four blocks
// at a time, so splits and tails fall on every position), in place or not.
TEST(Rijndael, BothLoopsAgreeOnRandomData) {
    if (!rijndael::HasAesInstructions()) GTEST_SKIP() << "no AES instructions here";
    std::mt19937 rng(5150);
    for (int round = 0; round < 40; ++round) {
        const Bytes key = RandomBytes(rng, 32), iv = RandomBytes(rng, 32);
        const size_t blocks = round < 20 ? static_cast<size_t>(round) : rng() % 4096;
        const Bytes plain = RandomBytes(rng, 32 * blocks);
        const bool inPlace = round % 2 == 1;
        SCOPED_TRACE(testing::Message() << "round " << round << ", " << blocks << " blocks");

        auto run = [&](bool aes, bool encrypt, const Bytes& input, std::mt19937 splits) {
            CRijndael cipher(aes);
            cipher.MakeKey(key.data(), iv.data());
            Bytes out = inPlace ? input : Bytes(input.size());
            const uint8_t* in = inPlace ? out.data() : input.data();
            for (size_t off = 0; off < input.size();) {
                const size_t n = 32 * std::min<size_t>(1 + splits() % 9, (input.size() - off) / 32);
                if (encrypt) cipher.Encrypt(in + off, out.data() + off, n);
                else cipher.Decrypt(in + off, out.data() + off, n);
                off += n;
            }
            return out;
        };
        const std::mt19937 splits(static_cast<uint32_t>(rng()));
        const Bytes sealed = run(false, true, plain, splits);
        EXPECT_EQ(run(true, true, plain, splits), sealed);
        EXPECT_EQ(run(true, false, sealed, splits), plain);
        EXPECT_EQ(run(false, false, sealed, splits), plain);
    }
}

TEST(Rijndael, RefusesUseWithoutKeyAndPartialBlocks) {
    uint8_t buf[96] = {};
    CRijndael bare;
    EXPECT_EQ(ThrownText([&] { bare.Encrypt(buf, buf, 32); }), "Object not Initialized");
    EXPECT_EQ(ThrownText([&] { bare.Decrypt(buf, buf, 32); }), "Object not Initialized");
    EXPECT_EQ(ThrownText([&] { bare.EncryptBlock(buf, buf); }), "Object not Initialized");
    EXPECT_EQ(ThrownText([&] { bare.DecryptBlock(buf, buf); }), "Object not Initialized");

    CRijndael keyed;
    keyed.MakeKey(buf, buf);
    for (size_t length : {1u, 31u, 33u, 63u, 65u}) {
        EXPECT_EQ(ThrownText([&] { keyed.Encrypt(buf, buf, length); }), "Data not multiple of Block Size") << length;
        EXPECT_EQ(ThrownText([&] { keyed.Decrypt(buf, buf, length); }), "Data not multiple of Block Size") << length;
    }
    EXPECT_EQ(ThrownText([&] { keyed.Encrypt(buf, buf, 0); }), "(nothing thrown)");
}

// The first round key is the key itself (as big-endian words): it must be
// gone from the object's memory once the object is destroyed.
TEST(Rijndael, DestructionWipesKeyMaterial) {
    const Bytes key = FromHex("2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe");
    const Bytes chain = FromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    Bytes words(32);
    for (int i = 0; i < 32; i += 4) {
        uint32_t w = (uint32_t{key[i]} << 24) | (uint32_t{key[i + 1]} << 16) | (uint32_t{key[i + 2]} << 8) | key[i + 3];
        std::memcpy(&words[i], &w, 4);
    }
    auto contains = [](const uint8_t* mem, size_t size, const Bytes& what) {
        return std::search(mem, mem + size, what.begin(), what.end()) != mem + size;
    };

    alignas(CRijndael) uint8_t storage[sizeof(CRijndael)];
    auto* cipher = ::new (static_cast<void*>(storage)) CRijndael();
    cipher->MakeKey(key.data(), chain.data());
    ASSERT_TRUE(contains(storage, sizeof storage, words));
    ASSERT_TRUE(contains(storage, sizeof storage, chain));
    cipher->~CRijndael();
    EXPECT_FALSE(contains(storage, sizeof storage, words));
    EXPECT_FALSE(contains(storage, sizeof storage, key));
    EXPECT_FALSE(contains(storage, sizeof storage, chain));
}
