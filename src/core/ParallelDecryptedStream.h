// The decrypting filter for large files: every chunk of the encrypted
// format has a vector of its own, so the chunks a few ahead of the reader
// are decrypted on the compression pool's threads (CompressionPool.h) and
// handed out in order, chunk by chunk exactly what CEncryptedStream gives,
// with its end and its failure at the same place. The format is read by a
// CEncryptedStream on the reader's thread; only the decryption moves.
//
// Memory stays at a few chunks whatever the size of the file. Like every
// stream it belongs to one thread; its pool outlives it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/CompressionPool.h"
#include "core/EncryptedStream.h"
#include "core/GenericStream.h"

// One chunk's ciphertext to decrypt.
struct DECRYPTJOB : POOLJOB {
    const uint8_t* key = nullptr;
    std::unique_ptr<uint8_t[]> cipher;
    std::unique_ptr<uint8_t[]> plain;
    size_t capacity = 0;
    int bufferSize = 0;
    int cipherLength = 0;
    int plainLength = 0;

    bool Run(ZLIBSTATES& states) override;
};

class CParallelDecryptedStream : public CGenericStream {
public:
    explicit CParallelDecryptedStream(CCompressionPool& pool);
    // Withdraws the chunks still in hand.
    ~CParallelDecryptedStream() override;

    // Whether a pool of this many threads is worth decrypting on.
    static bool Worthwhile(int poolThreads) { return poolThreads >= 2; }

    // Starts the next file with the same buffers.
    void Restart(const uint8_t* key, bool namesInClear);
    // Withdraws the chunks still in hand: no thread works for this stream
    // afterwards.
    void Abandon();

    bool Read(void* buffer, int* length) override;
    // The format's end with every chunk handed out.
    bool IsEOF() override;
    void SetBufferSize(int size) override;
    void SetInner(CGenericStream* inner) override;

    CCompressionPool& Pool() const { return m_pool; }

private:
    struct Slot {
        DECRYPTJOB job;
        // The chunk has no ciphertext (0 bytes to hand out), or the format
        // failed to read there.
        bool empty = false;
        bool failed = false;
    };

    bool Fail();
    // Reads chunks into the free slots and submits them.
    bool ReadAhead();

    CCompressionPool& m_pool;
    ZLIBSTATES m_states;
    CEncryptedStream m_format;
    std::vector<Slot> m_slots;
    size_t m_nOldest = 0;
    size_t m_nInFlight = 0;
    // Nothing more is read: the format's end or its failure is in a slot.
    bool m_bReadDone = false;
    bool m_bFailed = false;
};
