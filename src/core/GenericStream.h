// The stream pipeline: every file a drive uploads or downloads passes
// through a short chain of streams that pull from one another chunk by
// chunk. A source (a local file, a file inside the engine's snapshot, a
// remote file read in ranges) sits innermost; the compression and
// encryption filters (CompressedStream.h, EncryptedStream.h) wrap it. The
// caller sets the chunk size on the outermost stream, which hands it down,
// and then calls Read until IsEOF answers true.
//
// A chain belongs to one transfer thread; only the snapshot stream locks.
// After a false answer the chain is unusable.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/EngineServices.h"
#include "platform/CritSec.h"

// --- chunk sizes -----------------------------------------------------------

constexpr int kDefaultStreamBufferSize = 0x10000;
// Outermost chunk sizes: the cloud drives' chains and the local-folder
// drive's chains.
constexpr int kCloudChainBufferSize = 1048576;
constexpr int kLocalChainBufferSize = 65536;

// What a filter asks of its inner stream for one chunk of its own. An
// encrypted chunk spends 6 bytes of head, 32 of vector and up to 31 of
// padding. Compression keeps 0.1 % and 16 bytes free for deflate's growth,
// which incompressible input with a sync flush per chunk can exceed: the
// compressor then hands out the rest of that chunk's output on the next
// call. Inflating asks for its own size; decrypting reads raw.
constexpr int EncryptInnerSize(int ownSize) { return ownSize - 96; }
constexpr int CompressInnerSize(int ownSize) { return static_cast<int>(ownSize * 0.999 - 12 - 4); }
constexpr int InflateInnerSize(int ownSize) { return ownSize; }

// --- the stream interface --------------------------------------------------

class CGenericStream {
public:
    CGenericStream() = default;
    virtual ~CGenericStream() = default;
    CGenericStream(const CGenericStream&) = delete;
    CGenericStream& operator=(const CGenericStream&) = delete;

    // Reads up to *length raw bytes; *length becomes the count read. The
    // base forwards to the inner stream (false without one).
    virtual bool ReadRaw(void* buffer, int* length);
    // The next processed chunk into a buffer of at least GetBufferSize()
    // bytes; *length becomes its size. The base reads a raw chunk.
    virtual bool Read(void* buffer, int* length);
    // The stream has nothing more to give.
    virtual bool IsEOF() = 0;
    // Sets the chunk size here and on every stream inside.
    virtual void SetBufferSize(int size);
    // Links the stream this one reads from (not owned).
    virtual void SetInner(CGenericStream* inner);

    int GetBufferSize() const { return m_nBufferSize; }
    CGenericStream* GetInner() const { return m_pInner; }

protected:
    int m_nBufferSize = kDefaultStreamBufferSize;
    CGenericStream* m_pInner = nullptr;
};

// --- sources ---------------------------------------------------------------

// A local regular file. Reads fill their request unless the file ends. A
// small request (an encrypted file's heads) is served from one larger read
// ahead, so a small file takes a read or two, not one per head.
class CLocalStream : public CGenericStream {
public:
    CLocalStream() = default;
    ~CLocalStream() override;

    // Closes a file still open, then opens the path for reading. Only
    // regular files are opened: FIFOs, sockets, devices and folders are
    // refused (with a log line) without blocking. Starts the count and the
    // end flag afresh.
    bool Open(const std::string& path);
    // Closes a file still open and takes over fd, a descriptor of a regular
    // file opened for reading by the caller (who resolved the path without
    // following links, say). The stream closes it. False for a negative fd.
    bool Adopt(int fd);
    void Close();

    bool ReadRaw(void* buffer, int* length) override;
    // False while no file is open.
    bool IsEOF() override;

    // Set by the owning engine while the system is slow: the stream then
    // pauses 500 ms after every full 64 KiB piece.
    void SetSlow(bool slow) { m_bSlow.store(slow, std::memory_order_relaxed); }
    bool IsSlow() const { return m_bSlow.load(std::memory_order_relaxed); }
    // Any thread may ask while a pipe's thread reads the file.
    int64_t GetBytesRead() const { return m_nBytesRead.load(std::memory_order_relaxed); }

private:
    int m_fd = -1;
    std::atomic<int64_t> m_nBytesRead{0};
    // Read ahead for small requests: m_nAheadStart to m_nAheadEnd is still
    // to be handed out; m_bFileEnded once a read found the end.
    std::unique_ptr<char[]> m_ahead;
    int m_nAheadStart = 0;
    int m_nAheadEnd = 0;
    bool m_bFileEnded = false;
    bool m_bEOF = false;
    std::atomic<bool> m_bSlow{false};
};

// A file inside the owning engine's snapshot, read through the engine's
// snapshot functions with its context. The stream lock is held in every
// slot and while the file handle is opened, positioned or replaced, so the
// handle never changes under a read.
class CVssLocalStream : public CGenericStream {
public:
    explicit CVssLocalStream(CSnapshotFunctions* engine = nullptr) : m_pEngine(engine) {}
    // Closes the file under the lock.
    ~CVssLocalStream() override;

    void SetEngine(CSnapshotFunctions* engine);
    // Under the lock: closes a file left open by an earlier attempt, opens
    // the path inside the snapshot with the engine's m_fQMVSS_OpenFile and
    // starts the count and the end flag afresh.
    bool Open(const std::string& path);
    // Under the lock: m_fQMVSS_SetFilePointer to offset (a resume); the
    // count then starts at offset.
    bool SetFilePointer(int64_t offset);

    bool ReadRaw(void* buffer, int* length) override;
    bool Read(void* buffer, int* length) override;
    // False while no file is open.
    bool IsEOF() override;

    // Set by the owning engine like CLocalStream's; snapshot reads do not
    // pause for it.
    void SetSlow(bool slow) { m_bSlow.store(slow, std::memory_order_relaxed); }
    bool IsSlow() const { return m_bSlow.load(std::memory_order_relaxed); }
    int64_t GetBytesRead();

private:
    friend class CStreamLock;

    // Guards m_pEngine, m_hFile, the count and the end flag; taken before the
    // snapshot context's lock (an open looks its snapshot up under it).
    CCritSec m_cs;
    std::atomic<bool> m_bSlow{false};
    CSnapshotFunctions* m_pEngine = nullptr;
    SnapshotFileHandle m_hFile = kNoSnapshotFile;
    int64_t m_nBytesRead = 0;
    bool m_bEOF = false;
};

// Bytes in memory, which outlive the stream, read as a file; the end is
// seen once a read comes back short.
class CBytesStream : public CGenericStream {
public:
    explicit CBytesStream(const std::string& bytes) : m_bytes(bytes) {}
    bool ReadRaw(void* buffer, int* length) override;
    bool IsEOF() override { return m_bEOF; }
    size_t Offset() const { return m_offset; }
    size_t Remaining() const { return m_bytes.size() - m_offset; }

private:
    const std::string& m_bytes;
    size_t m_offset = 0;
    bool m_bEOF = false;
};

// Scoped holder of a snapshot stream's lock: leaves it at the end of its
// scope when still locked.
class CStreamLock {
public:
    explicit CStreamLock(CVssLocalStream& stream) : m_stream(stream) {
        m_stream.m_cs.Enter();
        m_bLocked = true;
    }
    ~CStreamLock() { Unlock(); }
    CStreamLock(const CStreamLock&) = delete;
    CStreamLock& operator=(const CStreamLock&) = delete;

    void Unlock() {
        if (m_bLocked) {
            m_bLocked = false;
            m_stream.m_cs.Leave();
        }
    }

private:
    bool m_bLocked = false;
    CVssLocalStream& m_stream;
};

// The ranged read of a destination drive, which the drives implement.
class IRangeReader {
public:
    // Reads up to *length bytes of the stored file from offset; *length
    // becomes the count received and *endOfFile tells whether the file ends
    // there.
    virtual bool DownloadRange(const std::string& remotePath, int64_t offset, void* buffer, int* length,
                               bool* endOfFile) = 0;

protected:
    ~IRangeReader() = default;
};

// A remote file read through its drive in ranges, at a running offset.
class COnlineStream : public CGenericStream {
public:
    COnlineStream() = default;
    COnlineStream(IRangeReader* drive, std::string remotePath) : m_pDrive(drive), m_strPath(std::move(remotePath)) {}

    void SetDrive(IRangeReader* drive) { m_pDrive = drive; }
    void SetPath(std::string remotePath) { m_strPath = std::move(remotePath); }

    // Asks the drive again until the request is filled or the drive reports
    // the end; 0 bytes asked gives 0 bytes without asking. A drive that
    // answers nothing without reporting the end fails the read.
    bool ReadRaw(void* buffer, int* length) override;
    bool IsEOF() override { return m_bEOF; }

    // Bytes received so far: the offset of the next range.
    int64_t GetBytesReceived() const { return m_nBytesReceived; }

private:
    IRangeReader* m_pDrive = nullptr;
    std::string m_strPath;
    int64_t m_nBytesReceived = 0;
    bool m_bEOF = false;
};
