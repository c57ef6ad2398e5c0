#include "core/CompressedStream.h"

#include <new>

namespace {

constexpr int kLevel = 9;
constexpr int kMemLevel = 9;
constexpr int kZlibWindowBits = 15;
constexpr int kGzipWindowBits = 31;
constexpr int kRawWindowBits = -15;

}  // namespace

void ZStreamDeleter::operator()(z_stream* stream) const {
    if (!stream) return;
    if (deflating) deflateEnd(stream);
    else inflateEnd(stream);
    std::default_delete<z_stream>()(stream);
}

namespace {

ZStreamPtr CreateDeflateStreamWithBits(int windowBits) {
    try {
        auto stream = std::make_unique<z_stream>();
        if (deflateInit2(stream.get(), kLevel, Z_DEFLATED, windowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
            return nullptr;
        return ZStreamPtr(stream.release(), ZStreamDeleter{true});
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

ZStreamPtr CreateDeflateStream(bool gzip) {
    return CreateDeflateStreamWithBits(gzip ? kGzipWindowBits : kZlibWindowBits);
}

ZStreamPtr CreateRawDeflateStream() { return CreateDeflateStreamWithBits(kRawWindowBits); }

namespace {

ZStreamPtr CreateInflateStreamWithBits(int windowBits) {
    try {
        auto stream = std::make_unique<z_stream>();
        if (inflateInit2(stream.get(), windowBits) != Z_OK) return nullptr;
        return ZStreamPtr(stream.release(), ZStreamDeleter{false});
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

ZStreamPtr CreateInflateStream(bool gzip) {
    return CreateInflateStreamWithBits(gzip ? kGzipWindowBits : kZlibWindowBits);
}

ZStreamPtr CreateRawInflateStream() { return CreateInflateStreamWithBits(kRawWindowBits); }

bool CCompressedStream::Read(void* buffer, int* length) {
    if (!length) return false;
    return m_bCompress ? Compress(buffer, length) : Inflate(buffer, length);
}

bool CCompressedStream::IsEOF() {
    // Output deflate still holds belongs to the stream too.
    if (m_bCompress) return m_pInner && m_pInner->IsEOF() && !m_bOutputPending;
    return m_bStreamEnd;
}

void CCompressedStream::Restart() {
    m_bStreamEnd = false;
    m_bOutputPending = false;
    m_bFinishing = false;
    if (!m_stream) return;
    const int rc = m_bCompress ? deflateReset(m_stream.get()) : inflateReset(m_stream.get());
    // A state zlib will not reset is made afresh on the next read.
    if (rc != Z_OK) m_stream.reset();
}

bool CCompressedStream::PrepareInput() {
    if (m_nBufferSize < 1) return false;
    const auto wanted = static_cast<size_t>(m_nBufferSize);
    if (m_nInputCapacity >= wanted) return true;
    try {
        m_input = std::make_unique_for_overwrite<uint8_t[]>(wanted);
    } catch (const std::bad_alloc&) {
        m_nInputCapacity = 0;
        return false;
    }
    m_nInputCapacity = wanted;
    return true;
}

bool CCompressedStream::Compress(void* buffer, int* length) {
    if (IsEOF()) {
        *length = 0;
        return true;
    }
    if (!m_pInner || !buffer) return false;
    const int innerSize = CompressInnerSize(m_nBufferSize);
    if (innerSize < 1 || !PrepareInput()) return false;
    if (!m_stream && !(m_stream = CreateDeflateStream(m_bGzip))) return false;
    z_stream* z = m_stream.get();

    // Deflate can grow incompressible input by more than the room kept
    // free, so a chunk's output may not fit one buffer: what is left comes
    // with the next calls, before any more input is read.
    if (!m_bOutputPending) {
        m_pInner->SetBufferSize(innerSize);
        int got = 0;
        if (!m_pInner->Read(m_input.get(), &got) || got < 0 || got > innerSize) return false;
        m_bFinishing = !m_bGzip || m_pInner->IsEOF();
        z->next_in = m_input.get();
        z->avail_in = static_cast<uInt>(got);
    }
    z->next_out = static_cast<Bytef*>(buffer);
    z->avail_out = static_cast<uInt>(m_nBufferSize);
    const int rc = deflate(z, m_bFinishing ? Z_FINISH : Z_SYNC_FLUSH);
    if (rc == Z_STREAM_ERROR) return false;
    *length = m_nBufferSize - static_cast<int>(z->avail_out);
    // deflate stops only when its output is full or the flush is complete.
    m_bOutputPending = z->avail_out == 0 && !(m_bFinishing && rc == Z_STREAM_END);
    if (m_bOutputPending) return true;
    if (z->avail_in != 0) return false;
    if (m_bFinishing ? rc != Z_STREAM_END : (rc != Z_OK && rc != Z_BUF_ERROR)) return false;
    if (!m_bGzip && deflateReset(z) != Z_OK) return false;
    return true;
}

bool CCompressedStream::Inflate(void* buffer, int* length) {
    if (m_bStreamEnd) {
        *length = 0;
        return true;
    }
    if (!m_pInner || !buffer || m_nBufferSize < 1) return false;
    if (!m_stream && !(m_stream = CreateInflateStream(m_bGzip))) return false;
    z_stream* z = m_stream.get();

    // Output left over from the last call comes first, from the input zlib
    // still holds.
    if (!m_bOutputPending) {
        if (!PrepareInput()) return false;
        m_pInner->SetBufferSize(InflateInnerSize(m_nBufferSize));
        int got = 0;
        if (!m_pInner->Read(m_input.get(), &got) || got < 0 || got > m_nBufferSize) return false;
        z->next_in = m_input.get();
        z->avail_in = static_cast<uInt>(got);
    }
    z->next_out = static_cast<Bytef*>(buffer);
    z->avail_out = static_cast<uInt>(m_nBufferSize);
    const int rc = inflate(z, Z_SYNC_FLUSH);
    if (rc == Z_STREAM_END) {
        m_bStreamEnd = true;
    } else if (rc == Z_BUF_ERROR) {
        if (z->avail_in != 0) return false;
    } else if (rc != Z_OK) {
        return false;
    }
    *length = m_nBufferSize - static_cast<int>(z->avail_out);
    m_bOutputPending = !m_bStreamEnd && z->avail_out == 0;
    if (m_bStreamEnd || m_bOutputPending) return true;
    if (z->avail_in != 0) return false;
    // Everything read is used up, the member is not finished and nothing
    // more will come: the stream was cut short.
    return !m_pInner->IsEOF();
}
