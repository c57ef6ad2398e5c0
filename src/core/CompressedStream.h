// The compression filter: zlib deflate at level 9, or inflate. Backups use
// the gzip wrapper: one gzip member per file with a sync-flush point after
// every chunk and the trailer after the last. The zlib wrapper makes every
// chunk a complete zlib stream of its own.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>

#include "core/GenericStream.h"

// Ends a zlib stream (deflateEnd or inflateEnd) and frees it.
struct ZStreamDeleter {
    bool deflating = true;
    void operator()(z_stream* stream) const;
};
using ZStreamPtr = std::unique_ptr<z_stream, ZStreamDeleter>;

// A zeroed, initialised zlib stream, or null when zlib refuses: deflate at
// level 9, memory level 9, default strategy; window bits 15 (zlib wrapper)
// or 31 (gzip wrapper).
ZStreamPtr CreateDeflateStream(bool gzip);
// The same deflate without a wrapper (window bits -15): a chunk of a gzip
// member deflated apart, with a window primed by deflateSetDictionary (which
// zlib refuses on a gzip stream).
ZStreamPtr CreateRawDeflateStream();
ZStreamPtr CreateInflateStream(bool gzip);
// Inflate without a wrapper, for a run of a gzip member inflated apart.
ZStreamPtr CreateRawInflateStream();

class CCompressedStream : public CGenericStream {
public:
    // compress: deflate the inner stream's chunks; otherwise inflate them.
    explicit CCompressedStream(bool compress, bool gzip = true) : m_bCompress(compress), m_bGzip(gzip) {}

    // One compressed chunk, or as much inflated output as fits one chunk.
    bool Read(void* buffer, int* length) override;
    // Compressing: the inner stream's end with no output held back.
    // Inflating: the end of the gzip member (or of the zlib stream) was seen.
    bool IsEOF() override;

    bool IsCompressing() const { return m_bCompress; }

    // Starts a new stream on the same zlib state and buffers, for the next
    // file of a worker: a reset state writes exactly what a fresh one would,
    // and no memory is given back and faulted in again per file.
    void Restart();

private:
    bool Compress(void* buffer, int* length);
    bool Inflate(void* buffer, int* length);
    // The input buffer holds m_nBufferSize bytes.
    bool PrepareInput();

    ZStreamPtr m_stream;
    // Not value-initialised: zlib reads only what a chunk put there.
    std::unique_ptr<uint8_t[]> m_input;
    size_t m_nInputCapacity = 0;
    bool m_bCompress;
    bool m_bGzip;
    bool m_bStreamEnd = false;
    // The last call filled the caller's buffer and zlib holds more output of
    // the input it was given.
    bool m_bOutputPending = false;
    // Compressing: the input in hand ends the deflate stream.
    bool m_bFinishing = false;
};
