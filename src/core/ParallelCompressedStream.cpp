#include "core/ParallelCompressedStream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace {

// Chunks in flight per file: enough to keep every thread of the pool busy
// while the owner writes, and a fixed number, so memory does not grow with
// the file.
constexpr size_t kMinSlots = 2;
constexpr size_t kMaxSlots = 10;
constexpr int kGzipTrailer = 8;

void PutLittleEndian32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

CParallelCompressedStream::CParallelCompressedStream(CCompressionPool& pool) : m_pool(pool) {
    m_crc = crc32(0L, Z_NULL, 0);
}

CParallelCompressedStream::~CParallelCompressedStream() { Abandon(); }

bool CParallelCompressedStream::Supports(int bufferSize) {
    return bufferSize >= 4096 && bufferSize <= kCloudChainBufferSize && CompressInnerSize(bufferSize) > 0;
}

void CParallelCompressedStream::Abandon() {
    for (size_t i = 0; i < m_nInFlight; ++i) m_pool.Withdraw(m_slots[(m_nOldest + i) % m_slots.size()].job);
    m_nInFlight = 0;
    m_bOldestReady = false;
}

void CParallelCompressedStream::Restart() {
    Abandon();
    m_nPieceSize = 0;
    m_nOldest = 0;
    m_nChunks = 0;
    m_nBytesRead = 0;
    m_crc = crc32(0L, Z_NULL, 0);
    m_bSourceDone = false;
    m_bFailed = false;
    m_nNextPiece = 0;
    m_nPieceOffset = 0;
}

bool CParallelCompressedStream::Fail() {
    Abandon();
    m_bFailed = true;
    return false;
}

bool CParallelCompressedStream::IsEOF() {
    return m_pInner && m_pInner->IsEOF() && m_nInFlight == 0 && !m_bFailed;
}

bool CParallelCompressedStream::PrepareSlots() {
    const size_t slots =
        std::clamp(static_cast<size_t>(std::max(m_pool.ThreadCount(), 0)) + 2, kMinSlots, kMaxSlots);
    const auto inputCapacity = static_cast<size_t>(kMaxWindowPosition + CompressInnerSize(m_nPieceSize));
    // A chunk's output fills at most two pieces, and a third call may add an
    // empty block; every call is given a whole piece of room.
    const size_t outputCapacity = 3 * static_cast<size_t>(m_nPieceSize) + kGzipTrailer;
    if (m_slots.size() == slots && m_nInputCapacity >= inputCapacity && m_nOutputCapacity >= outputCapacity)
        return true;
    m_slots.clear();
    m_nInputCapacity = m_nOutputCapacity = 0;
    try {
        std::vector<Slot> made(slots);
        for (Slot& slot : made) {
            slot.input = std::make_unique_for_overwrite<uint8_t[]>(inputCapacity);
            slot.output = std::make_unique_for_overwrite<uint8_t[]>(outputCapacity);
        }
        m_slots = std::move(made);
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_nInputCapacity = inputCapacity;
    m_nOutputCapacity = outputCapacity;
    return true;
}

bool CParallelCompressedStream::ReadAhead() {
    const size_t count = m_slots.size();
    const int innerSize = CompressInnerSize(m_nPieceSize);
    while (m_nInFlight < count && !m_bSourceDone) {
        const size_t index = (m_nOldest + m_nInFlight) % count;
        Slot& slot = m_slots[index];
        uint8_t* chunk = slot.input.get() + kMaxWindowPosition;
        m_pInner->SetBufferSize(innerSize);
        int got = 0;
        if (!m_pInner->Read(chunk, &got) || got < 0 || got > innerSize) return false;
        const bool last = m_pInner->IsEOF();
        // The serial stream would flush nothing there; no source of a
        // backup answers so.
        if (got == 0 && !last) return false;

        DEFLATEJOB& job = slot.job;
        job.historyLength = 0;
        if (m_nChunks > 0) {
            // The bytes before this chunk end the previous slot's history
            // and chunk, which always hold as many as the window needs.
            const Slot& previous = m_slots[(index + count - 1) % count];
            const int history = WindowPosition(m_nBytesRead);
            if (history > previous.job.historyLength + previous.job.inputLength) return false;
            const uint8_t* end = previous.input.get() + kMaxWindowPosition + previous.job.inputLength;
            std::memcpy(chunk - history, end - history, static_cast<size_t>(history));
            job.historyLength = history;
        }
        job.history = chunk - job.historyLength;
        job.input = chunk;
        job.inputLength = got;
        job.first = m_nChunks == 0;
        job.last = last;
        job.pieceSize = m_nPieceSize;
        job.output = slot.output.get();
        job.outputCapacity = m_nOutputCapacity;
        m_nBytesRead += got;
        ++m_nChunks;
        ++m_nInFlight;
        m_bSourceDone = last;
        m_pool.Submit(job);
    }
    return true;
}

bool CParallelCompressedStream::TakeOldest() {
    DEFLATEJOB& job = m_slots[m_nOldest].job;
    if (!m_pool.Wait(job, m_states)) return false;
    m_crc = crc32_combine(m_crc, job.crc, job.inputLength);
    if (job.last && !job.first) {
        // The raw stream ends without the gzip trailer: CRC-32 and size
        // (modulo 2^32), little-endian. The serial stream hands the end of a
        // member out in whole pieces, the trailer with it.
        if (m_nOutputCapacity - job.outputLength < kGzipTrailer) return false;
        uint8_t* trailer = job.output + job.outputLength;
        PutLittleEndian32(trailer, static_cast<uint32_t>(m_crc));
        PutLittleEndian32(trailer + 4, static_cast<uint32_t>(m_nBytesRead & 0xFFFFFFFF));
        job.outputLength += kGzipTrailer;
        job.pieceCount = 0;
        for (size_t cut = 0; cut < job.outputLength; cut += static_cast<size_t>(job.pieceSize)) {
            if (job.pieceCount == DEFLATEJOB::kMaxPieces) return false;
            job.pieces[job.pieceCount++] =
                static_cast<int>(std::min(job.outputLength - cut, static_cast<size_t>(job.pieceSize)));
        }
    }
    if (job.pieceCount < 1) return false;
    m_bOldestReady = true;
    m_nNextPiece = 0;
    m_nPieceOffset = 0;
    return true;
}

bool CParallelCompressedStream::Read(void* buffer, int* length) {
    if (!length) return false;
    if (IsEOF()) {
        *length = 0;
        return true;
    }
    if (m_bFailed || !m_pInner || !buffer) return false;
    if (m_nPieceSize == 0) {
        m_nPieceSize = m_nBufferSize;
        if (!Supports(m_nPieceSize) || !PrepareSlots()) return Fail();
    } else if (m_nBufferSize != m_nPieceSize) {
        // The pieces in hand were cut for the size of the first read.
        return Fail();
    }
    if (!ReadAhead()) return Fail();
    if (!m_bOldestReady && (m_nInFlight == 0 || !TakeOldest())) return Fail();

    DEFLATEJOB& job = m_slots[m_nOldest].job;
    const int piece = job.pieces[m_nNextPiece];
    if (piece > 0) std::memcpy(buffer, job.output + m_nPieceOffset, static_cast<size_t>(piece));
    *length = piece;
    m_nPieceOffset += static_cast<size_t>(piece);
    if (++m_nNextPiece == job.pieceCount) {
        m_bOldestReady = false;
        m_nOldest = (m_nOldest + 1) % m_slots.size();
        --m_nInFlight;
    }
    return true;
}

// --- the check of this zlib ---------------------------------------------------

namespace {

// Random bytes (stored blocks, and the window's slides across them), then
// text (matches across the chunks' edges), then random bytes again.
std::string Sample() {
    const auto chunk = static_cast<size_t>(CompressInnerSize(kLocalChainBufferSize));
    std::string bytes;
    bytes.reserve(5 * chunk);
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    while (bytes.size() < 2 * chunk + 1000) bytes += static_cast<char>(next());
    static const char* const kWords[] = {"backup ", "stream ", "of the ", "chunk\n", "window ", "a "};
    while (bytes.size() < 4 * chunk) bytes += kWords[next() % 6];
    while (bytes.size() < 4 * chunk + chunk / 2) bytes += static_cast<char>(next());
    return bytes;
}

bool Pieces(CGenericStream& top, std::vector<std::string>& pieces) {
    std::vector<char> buffer(static_cast<size_t>(top.GetBufferSize()));
    for (int calls = 0; !top.IsEOF(); ++calls) {
        int length = 0;
        if (calls > 1000 || !top.Read(buffer.data(), &length) || length < 0) return false;
        pieces.emplace_back(buffer.data(), static_cast<size_t>(length));
    }
    return true;
}

}  // namespace

bool ParallelDeflateMatchesSerial(CCompressionPool& pool) {
    const std::string sample = Sample();
    std::vector<std::string> serial, parallel;
    CBytesStream serialSource(sample), parallelSource(sample);
    CCompressedStream serialStream(true);
    serialStream.SetInner(&serialSource);
    serialStream.SetBufferSize(kLocalChainBufferSize);
    CParallelCompressedStream parallelStream(pool);
    parallelStream.SetInner(&parallelSource);
    parallelStream.SetBufferSize(kLocalChainBufferSize);
    return Pieces(serialStream, serial) && Pieces(parallelStream, parallel) && serial == parallel;
}
