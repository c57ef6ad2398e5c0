// A test double of an engine's snapshot functions: "files inside the
// snapshot" are the live files, and reads can be made to come back short or
// to fail, so the streams and drives can be tested without an engine.
//
// It defines the engine's snapshot context for the test program, so it is
// for test programs that do not link the engines.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "core/EngineServices.h"
#include "platform/CritSec.h"
#include "platform/Time.h"

class CBackupVss {
public:
    CCritSec lock;
    // Above 0: no read gives more than this many bytes.
    int maxPiece = 0;
    // At or above 0: the read with this number (counting from 0) fails.
    int failRead = -1;
    bool failOpen = false;
    int reads = 0;
    int opens = 0;
};

namespace testsupport {

inline bool FakeVssGetFileSize(CBackupVss* vss, const std::string& path, int64_t* size) {
    CCritSecLock guard(vss->lock);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *size = 0;
        return false;
    }
    *size = st.st_size;
    return true;
}

inline bool FakeVssGetFileTime(CBackupVss* vss, const std::string& path, int64_t* creation, int64_t* lastWrite) {
    CCritSecLock guard(vss->lock);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *creation = *lastWrite = platform::TimespecToFileTime(st.st_mtim);
    return true;
}

inline bool FakeVssOpenFile(CBackupVss* vss, const std::string& path, SnapshotFileHandle* handle) {
    CCritSecLock guard(vss->lock);
    ++vss->opens;
    if (*handle != kNoSnapshotFile) ::close(*handle);
    *handle = vss->failOpen ? kNoSnapshotFile : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return *handle != kNoSnapshotFile;
}

inline bool FakeVssSetFilePointer(CBackupVss* vss, SnapshotFileHandle* handle, int64_t* offset) {
    CCritSecLock guard(vss->lock);
    if (!handle || *handle == kNoSnapshotFile || *offset < 0) return false;
    return ::lseek(*handle, *offset, SEEK_SET) == *offset;
}

inline bool FakeVssReadFile(CBackupVss* vss, SnapshotFileHandle* handle, void** buffer, int32_t* length,
                            uint32_t* read) {
    CCritSecLock guard(vss->lock);
    const int number = vss->reads++;
    if (!handle || *handle == kNoSnapshotFile || !buffer || !*buffer || *length < 0) {
        *length = 0;
        *read = 0xFFFFFFFFu;
        return false;
    }
    if (number == vss->failRead) return false;
    size_t ask = static_cast<size_t>(*length);
    if (vss->maxPiece > 0 && ask > static_cast<size_t>(vss->maxPiece)) ask = static_cast<size_t>(vss->maxPiece);
    ssize_t got;
    do {
        got = ::read(*handle, *buffer, ask);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return false;
    *read = static_cast<uint32_t>(got);
    return true;
}

// Points an engine's snapshot members at the double.
inline void UseFakeSnapshot(CSnapshotFunctions& engine, CBackupVss& vss) {
    engine.m_pVss = &vss;
    engine.m_fQMVSS_GetFileSize = FakeVssGetFileSize;
    engine.m_fQMVSS_GetFileTime = FakeVssGetFileTime;
    engine.m_fQMVSS_OpenFile = FakeVssOpenFile;
    engine.m_fQMVSS_SetFilePointer = FakeVssSetFilePointer;
    engine.m_fQMVSS_ReadFile = FakeVssReadFile;
}

}  // namespace testsupport
