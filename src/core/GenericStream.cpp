#include "core/GenericStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <thread>

#include "core/Log.h"
#include "core/Utils.h"

namespace {

// Local files are read in pieces of this size; a slow stream pauses between them.
constexpr int kLocalPiece = 0x10000;
// A request below kSmallRead is served from one read of kReadAhead bytes.
constexpr int kSmallRead = 0x1000;
constexpr int kReadAhead = 0x4000;
constexpr auto kSlowPause = std::chrono::milliseconds(500);

void CloseSnapshotFile(SnapshotFileHandle& handle) {
    if (handle != kNoSnapshotFile) {
        ::close(handle);
        handle = kNoSnapshotFile;
    }
}

}  // namespace

// --- CGenericStream --------------------------------------------------------

bool CGenericStream::ReadRaw(void* buffer, int* length) {
    if (!m_pInner) return false;
    return m_pInner->ReadRaw(buffer, length);
}

bool CGenericStream::Read(void* buffer, int* length) {
    if (!length) return false;
    *length = m_nBufferSize;
    return ReadRaw(buffer, length);
}

void CGenericStream::SetBufferSize(int size) {
    m_nBufferSize = size;
    if (m_pInner) m_pInner->SetBufferSize(size);
}

void CGenericStream::SetInner(CGenericStream* inner) { m_pInner = inner; }

// --- CLocalStream ----------------------------------------------------------

CLocalStream::~CLocalStream() { Close(); }

void CLocalStream::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

bool CLocalStream::Open(const std::string& path) {
    Close();
    if (path.empty()) return false;
    bool notRegular = false;
    const int fd = OpenRegularFileForRead(path, nullptr, &notRegular);
    if (fd < 0) {
        if (notRegular) LogMessage(eLogWarning, "Skipped, not a regular file: %s", path.c_str());
        return false;
    }
    m_fd = fd;
    m_nBytesRead = 0;
    m_bEOF = false;
    m_nAheadStart = m_nAheadEnd = 0;
    m_bFileEnded = false;
    return true;
}

bool CLocalStream::Adopt(int fd) {
    Close();
    if (fd < 0) return false;
    m_fd = fd;
    m_nBytesRead = 0;
    m_bEOF = false;
    m_nAheadStart = m_nAheadEnd = 0;
    m_bFileEnded = false;
    return true;
}

bool CLocalStream::ReadRaw(void* buffer, int* length) {
    if (!length) return false;
    if (m_bEOF) {
        *length = 0;
        return true;
    }
    if (m_fd < 0 || !buffer || *length < 0) return false;
    auto* out = static_cast<char*>(buffer);
    const int wanted = *length;
    int total = 0;
    while (total < wanted) {
        if (m_nAheadStart < m_nAheadEnd) {
            const int n = std::min(wanted - total, m_nAheadEnd - m_nAheadStart);
            std::memcpy(out + total, m_ahead.get() + m_nAheadStart, static_cast<size_t>(n));
            m_nAheadStart += n;
            total += n;
            continue;
        }
        if (m_bFileEnded) break;
        const bool small = wanted - total < kSmallRead;
        if (small && !m_ahead) m_ahead = std::make_unique_for_overwrite<char[]>(kReadAhead);
        char* const into = small ? m_ahead.get() : out + total;
        const int piece = small ? kReadAhead : std::min(wanted - total, kLocalPiece);
        const ssize_t got = ::read(m_fd, into, static_cast<size_t>(piece));
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) {
            m_bFileEnded = true;  // the end of the file; a short piece is not
            break;
        }
        if (small) {
            m_nAheadStart = 0;
            m_nAheadEnd = static_cast<int>(got);
        } else {
            total += static_cast<int>(got);
        }
        if (got == piece && IsSlow()) std::this_thread::sleep_for(kSlowPause);
    }
    if (total < wanted) m_bEOF = true;
    *length = total;
    m_nBytesRead.fetch_add(total, std::memory_order_relaxed);
    return true;
}

bool CLocalStream::IsEOF() { return m_fd >= 0 && m_bEOF; }

// --- CVssLocalStream -------------------------------------------------------

bool CBytesStream::ReadRaw(void* buffer, int* length) {
    if (!length || *length < 0) return false;
    const size_t n = std::min(static_cast<size_t>(*length), Remaining());
    if (n) std::memcpy(buffer, m_bytes.data() + m_offset, n);
    m_offset += n;
    m_bEOF = n < static_cast<size_t>(*length);
    *length = static_cast<int>(n);
    return true;
}

CVssLocalStream::~CVssLocalStream() {
    CStreamLock lock(*this);
    CloseSnapshotFile(m_hFile);
}

void CVssLocalStream::SetEngine(CSnapshotFunctions* engine) {
    CStreamLock lock(*this);
    m_pEngine = engine;
}

bool CVssLocalStream::Open(const std::string& path) {
    CStreamLock lock(*this);
    CloseSnapshotFile(m_hFile);
    m_nBytesRead = 0;
    m_bEOF = false;
    if (!m_pEngine || !m_pEngine->m_fQMVSS_OpenFile) return false;
    return m_pEngine->m_fQMVSS_OpenFile(m_pEngine->m_pVss, path, &m_hFile) && m_hFile != kNoSnapshotFile;
}

bool CVssLocalStream::SetFilePointer(int64_t offset) {
    CStreamLock lock(*this);
    if (!m_pEngine || !m_pEngine->m_fQMVSS_SetFilePointer) return false;
    if (!m_pEngine->m_fQMVSS_SetFilePointer(m_pEngine->m_pVss, &m_hFile, &offset)) return false;
    m_nBytesRead = offset;
    m_bEOF = false;
    return true;
}

bool CVssLocalStream::ReadRaw(void* buffer, int* length) {
    CStreamLock lock(*this);
    if (!length) return false;
    if (m_hFile != kNoSnapshotFile && m_bEOF) {
        *length = 0;
        return true;
    }
    if (!m_pEngine || !m_pEngine->m_fQMVSS_ReadFile || *length < 0) return false;
    const int32_t wanted = *length;
    int32_t total = 0;
    // The engine's read is a single read: ask again until the request is
    // filled or a read gives nothing, which is the end of the file.
    do {
        void* at = static_cast<char*>(buffer) + total;
        int32_t ask = wanted - total;
        uint32_t got = 0;
        if (!m_pEngine->m_fQMVSS_ReadFile(m_pEngine->m_pVss, &m_hFile, &at, &ask, &got)) return false;
        if (got > static_cast<uint32_t>(wanted - total)) return false;
        if (got == 0) break;
        total += static_cast<int32_t>(got);
    } while (total < wanted);
    if (total < wanted) m_bEOF = true;
    *length = total;
    m_nBytesRead += total;
    return true;
}

bool CVssLocalStream::Read(void* buffer, int* length) {
    CStreamLock lock(*this);
    return CGenericStream::Read(buffer, length);
}

bool CVssLocalStream::IsEOF() {
    CStreamLock lock(*this);
    return m_hFile != kNoSnapshotFile && m_bEOF;
}

int64_t CVssLocalStream::GetBytesRead() {
    CStreamLock lock(*this);
    return m_nBytesRead;
}

// --- COnlineStream ---------------------------------------------------------

bool COnlineStream::ReadRaw(void* buffer, int* length) {
    if (!length) return false;
    if (m_bEOF || *length == 0) {
        *length = 0;
        return true;
    }
    if (!m_pDrive || !buffer || *length < 0) return false;
    const int wanted = *length;
    int total = 0;
    while (total < wanted && !m_bEOF) {
        int got = wanted - total;
        bool end = false;
        if (!m_pDrive->DownloadRange(m_strPath, m_nBytesReceived, static_cast<char*>(buffer) + total, &got, &end))
            return false;
        if (got < 0 || got > wanted - total) return false;
        // Neither bytes nor the end: asking again would never finish.
        if (got == 0 && !end) return false;
        total += got;
        m_nBytesReceived += got;
        if (end) m_bEOF = true;
    }
    *length = total;
    return true;
}
