// The compression filter for large files: the chunks of one file are
// deflated on the compression pool's threads (CompressionPool.h), several
// at a time, and their pieces handed out in order. The stream is byte for
// byte the one CCompressedStream writes in gzip mode, cut into the same
// pieces: one gzip member per file, a sync-flush point after every chunk,
// the trailer after the last; an encryption filter above it therefore
// writes the same chunks too.
//
// The source is read on the caller's thread, a fixed number of chunks ahead
// of what has been handed out, so memory stays the same whatever the size
// of the file. Like every stream it belongs to one thread; its pool
// outlives it.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/CompressionPool.h"
#include "core/GenericStream.h"

// Files larger than this many bytes are worth deflating in parallel.
constexpr int64_t kParallelCompressionFrom = 4 * static_cast<int64_t>(kLocalChainBufferSize);

class CParallelCompressedStream : public CGenericStream {
public:
    explicit CParallelCompressedStream(CCompressionPool& pool);
    // Withdraws the chunks still in hand.
    ~CParallelCompressedStream() override;

    // Whether chunks of this size (the stream's own buffer size) are
    // deflated in parallel.
    static bool Supports(int bufferSize);

    // The next piece of the gzip stream, exactly as CCompressedStream::Read
    // gives it.
    bool Read(void* buffer, int* length) override;
    // The source's end with every chunk handed out.
    bool IsEOF() override;

    // Starts the next file with the same buffers, after withdrawing what the
    // last one left.
    void Restart();
    // Withdraws the chunks still in hand (a copy that ends before its
    // stream): no thread works for this stream afterwards.
    void Abandon();

    CCompressionPool& Pool() const { return m_pool; }

private:
    struct Slot {
        // Room for the window's history, then the chunk.
        std::unique_ptr<uint8_t[]> input;
        std::unique_ptr<uint8_t[]> output;
        DEFLATEJOB job;
    };

    bool Fail();
    // Slots for chunks of the file's size.
    bool PrepareSlots();
    // Reads chunks into the free slots and hands them to the pool.
    bool ReadAhead();
    // Waits for the oldest chunk and gives the last one its trailer.
    bool TakeOldest();

    CCompressionPool& m_pool;
    // For the chunks this thread deflates itself.
    ZLIBSTATES m_states;
    std::vector<Slot> m_slots;
    size_t m_nInputCapacity = 0;
    size_t m_nOutputCapacity = 0;

    // The file in hand.
    int m_nPieceSize = 0;  // 0 until the first read
    size_t m_nOldest = 0;  // slot of the oldest chunk in flight
    size_t m_nInFlight = 0;
    int64_t m_nChunks = 0;     // chunks read
    int64_t m_nBytesRead = 0;  // input bytes read
    uLong m_crc = 0;           // of the chunks handed out
    bool m_bSourceDone = false;
    bool m_bFailed = false;
    // The oldest chunk is done and its pieces are being handed out.
    bool m_bOldestReady = false;
    int m_nNextPiece = 0;
    size_t m_nPieceOffset = 0;
};

// Deflates a sample of text and random bytes both with CCompressedStream and
// with the pool, and answers whether the two wrote the same pieces.
bool ParallelDeflateMatchesSerial(CCompressionPool& pool);
