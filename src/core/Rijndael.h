// Rijndael with a 32-byte block and a 32-byte key (14 rounds) in
// cipher-block-chaining mode. This is the variable-block cipher as first
// published, not AES: the block is twice as wide and rows 1, 2 and 3 of the
// eight-column state shift by 1, 3 and 4. Bytes enter and leave the state
// column by column, first byte most significant.
#pragma once

#include <cstddef>
#include <cstdint>

class CRijndael {
public:
    static constexpr int kBlockSize = 32;
    static constexpr int kKeyLength = 32;
    static constexpr int kRounds = 14;

    // allowAesInstructions: use the processor's AES instructions when it
    // has them (the bytes are the same either way; tests turn it off).
    explicit CRijndael(bool allowAesInstructions = true);
    // Overwrites the round keys and chain blocks.
    virtual ~CRijndael();
    CRijndael(const CRijndael&) = delete;
    CRijndael& operator=(const CRijndael&) = delete;

    // Installs a 32-byte key and a 32-byte initial chain block.
    void MakeKey(const uint8_t* key, const uint8_t* chain);

    // CBC over length bytes (a multiple of 32); the chain carries over to the
    // next call. Input and output may be the same buffer. Throw
    // std::runtime_error "Object not Initialized" without a key and
    // "Data not multiple of Block Size" for other lengths.
    void Encrypt(const uint8_t* in, uint8_t* out, size_t length);
    void Decrypt(const uint8_t* in, uint8_t* out, size_t length);

    // One block without chaining.
    void EncryptBlock(const uint8_t* in, uint8_t* out) const;
    void DecryptBlock(const uint8_t* in, uint8_t* out) const;

    bool UsesAesInstructions() const { return m_aesni; }

private:
    static constexpr int kWords = kBlockSize / 4;

    void CheckUse(size_t length) const;

    uint32_t m_encKeys[kRounds + 1][kWords];
    uint32_t m_decKeys[kRounds + 1][kWords];
    // The same round keys as bytes in state order, for the AES instructions.
    alignas(16) uint8_t m_encBytes[kRounds + 1][kBlockSize];
    alignas(16) uint8_t m_decBytes[kRounds + 1][kBlockSize];
    uint8_t m_initialChain[kBlockSize];
    uint8_t m_chain[kBlockSize];
    bool m_initialized = false;
    bool m_aesni;
};
