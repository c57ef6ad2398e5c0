// The transfer loops the cloud drives share: uploads of local and snapshot
// files through the upload chain in 1 MiB chunks over one session, the copy
// of a stored file, and downloads through the download chain into a
// private temporary file that takes the target's place only when complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "cloud/RestClient.h"
#include "core/Configuration.h"
#include "core/Crypto.h"
#include "core/FailureLine.h"
#include "core/Log.h"
#include "core/StreamChain.h"
#include "core/Utils.h"
#include "drives/GenericDrive.h"
#include "drives/LocalFs.h"
#include "drives/SourceCheck.h"
#include "platform/Time.h"

using localfs::UniqueFd;

namespace {

// A file under the data folder that only this call can reach: created
// owner-only and unlinked at once, so nothing stays behind whatever happens.
UniqueFd CreatePrivateSpoolFile() {
    const std::string folder = GetDataFolder();
    if (folder.empty() || (!PathExistsAs(folder, true) && !CreateDirectoryTree(folder, false))) return UniqueFd();
    for (int attempt = 0; attempt < 8; ++attempt) {
        uint8_t tag[8];
        if (!GenerateRandomBytes(tag, sizeof tag)) return UniqueFd();
        const std::string path = folder + "/.upload-" + BytesToHexStringA(tag, sizeof tag) + ".tmp";
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) {
            ::unlink(path.c_str());
            return fd;
        }
        if (errno != EEXIST) return UniqueFd();
    }
    return UniqueFd();
}

// Scales the source's position by the share of the spooled bytes sent.
int64_t Scaled(int64_t sourceBytes, int64_t sent, int64_t total) {
    if (total <= 0) return sourceBytes;
    return static_cast<int64_t>(static_cast<long double>(sourceBytes) * sent / total);
}

}  // namespace

// --- the slots ---------------------------------------------------------------

bool CGenericDrive::UploadFile(const std::string& path, const std::string& local, int64_t offset, bool raw,
                               int /*reserved*/, bool /*progress*/, int64_t /*reserved2*/) {
    return RunUpload(path, local, offset, raw, UploadSourceKind::LocalFile);
}

bool CGenericDrive::UploadVSSFile(const std::string& path, const std::string& local, int64_t offset, bool raw,
                                  int /*reserved*/, bool /*progress*/, int64_t /*reserved2*/) {
    return RunUpload(path, local, offset, raw, UploadSourceKind::Snapshot);
}

bool CGenericDrive::UploadFileSimple(const std::string& path, const std::string& local, int reserved,
                                     int64_t /*reserved2*/) {
    return UploadFile(path, local, 0, false, reserved, false, 0);
}

bool CGenericDrive::CopyRemoteFile(const std::string& target, const std::string& source, int64_t /*reserved*/,
                                   bool raw, int /*reserved2*/, bool /*progress*/) {
    return RunCopy(target, source, raw);
}

bool CGenericDrive::DownloadFile(const std::string& path, const std::string& local, bool raw, bool /*progress*/) {
    return RunDownload(path, local, raw);
}

// --- upload ------------------------------------------------------------------

bool CGenericDrive::RunUpload(const std::string& path, const std::string& local, int64_t offset, bool raw,
                              UploadSourceKind kind) {
    // The commit step every drive shares: a source that changed while it
    // was read is sent once more; a second change fails the file, and the
    // copy stored before stays (the commit was never sent).
    const eCopyAttempt outcome = StoreReadWhole(local, [&] {
        m_bUploadSessionLost = false;
        bool changed = false;
        if (RunUploadOnce(path, local, offset, raw, kind, changed)) return eCopyAttempt::Stored;
        if (changed) return eCopyAttempt::SourceChanged;
        if (!m_bUploadSessionLost) return eCopyAttempt::Failed;
        // Once: a session lost again fails the file.
        m_bUploadSessionLost = false;
        LogMessage(eLogWarning, "The upload session of %s was lost; the file is sent again from its start",
                   path.c_str());
        if (RunUploadOnce(path, local, 0, raw, kind, changed)) return eCopyAttempt::Stored;
        return changed ? eCopyAttempt::SourceChanged : eCopyAttempt::Failed;
    });
    if (outcome == eCopyAttempt::SourceChanged) m_nLastError = eDriveSourceChanged;
    return outcome == eCopyAttempt::Stored;
}

bool CGenericDrive::RunUploadOnce(const std::string& path, const std::string& local, int64_t offset, bool raw,
                                  UploadSourceKind kind, bool& changed) {
    m_nLastError = eDriveOK;
    changed = false;
    if (path.empty() || local.empty() || !EnsureAccessToken()) {
        LOG_FAILURE_LINE();
        return false;
    }
    const bool snapshot = kind == UploadSourceKind::Snapshot;
    CSnapshotFunctions* functions = nullptr;
    int64_t snapshotSize = -1;
    if (snapshot) {
        if (!PrepareSnapshotTarget(path)) {
            LOG_FAILURE_LINE();
            return false;
        }
        functions = m_pEngine ? m_pEngine->GetSnapshotFunctions() : nullptr;
        int64_t created = 0, written = 0;
        if (!functions || !functions->m_fQMVSS_GetFileSize || !functions->m_fQMVSS_GetFileTime ||
            !functions->m_fQMVSS_OpenFile || !functions->m_fQMVSS_ReadFile ||
            !functions->m_fQMVSS_GetFileSize(functions->m_pVss, local, &snapshotSize) ||
            !functions->m_fQMVSS_GetFileTime(functions->m_pVss, local, &created, &written)) {
            LOG_FAILURE_LINE();
            return false;
        }
    }

    // The source, opened while the owner asks to try again, and what it was
    // when the read began.
    CLocalStream localSource;
    CVssLocalStream vssSource(functions);
    CGenericStream& source = snapshot ? static_cast<CGenericStream&>(vssSource) : localSource;
    CSourceMark mark;
    for (;;) {
        if (snapshot) {
            // The snapshot holds the live files: the path's file is the one read.
            mark.TakePath(local);
            if (vssSource.Open(local)) break;
        } else {
            bool notRegular = false;
            const int fd = OpenRegularFileForRead(local, nullptr, &notRegular);
            if (fd >= 0) {
                localSource.Adopt(fd);
                mark.TakeOpened(fd);
                break;
            }
            if (notRegular) LogMessage(eLogWarning, "Skipped, not a regular file: %s", local.c_str());
        }
        if (!OnFileAccessError(local)) {
            LOG_FAILURE_LINE();
            return false;
        }
    }
    localSource.SetSlow(m_bSlowRead.load(std::memory_order_relaxed));
    vssSource.SetSlow(m_bSlowRead.load(std::memory_order_relaxed));
    auto sourceBytes = [&]() -> int64_t {
        return snapshot ? vssSource.GetBytesRead() : localSource.GetBytesRead();
    };
    // Once the source is read whole: the copy is the file only if the path
    // still names it unchanged.
    auto readWhole = [&]() {
        if (mark.Unchanged(local)) return true;
        changed = true;
        LogMessage(eLogWarning, "%s changed while it was read for %s", local.c_str(), path.c_str());
        return false;
    };
    // Whatever failed, a source that changed is why.
    auto failed = [&](int line) {
        if (!changed && mark.Taken() && !mark.Unchanged(local)) changed = true;
        LogMessage(eLogError, "%s failed at line %i.", SOURCE_FILE, line);
        return false;
    };

    const bool compress = m_bCompress && !raw;
    const uint8_t* key = raw ? nullptr : Key();
    if (offset < 0) offset = 0;
    if (offset > 0 && (compress || key)) {
        // A transformed stream cannot be entered in the middle.
        LOG_FAILURE_LINE();
        return false;
    }
    // Sessions do not outlive a call: a resumed upload starts again at 0.
    if (offset > 0) LogMessage(eLogInfo, "Uploading %s again from its start", path.c_str());

    STREAMCHAINOPTIONS options;
    options.compress = compress;
    options.key = key;
    options.namesInClear = m_bUnencryptedNames;
    options.name = GetFileNameFromPath(local);
    options.bufferSize = kTransferChunkSize;
    CStreamChain chain;
    CGenericStream& top = chain.BuildUpload(source, options);

    // Size and time of the file opened, not of whatever the path names later.
    const int64_t sourceSize =
        snapshot ? snapshotSize : (mark.Taken() ? static_cast<int64_t>(mark.Before().st_size) : -1);
    m_bScaleProgress = compress || key;
    m_nProgressTotal = sourceSize;
    const int fileTime = mark.Taken() ? static_cast<int>(FileTimeToUnixTime(platform::TimespecToFileTime(
                                            mark.Before().st_mtim)))
                                      : static_cast<int>(GetFileModifiedTime(local));

    if (!DeclaresUploadTotal()) {
        if (!BeginUploadSession(path, -1)) {
            LOG_FAILURE_LINE();
            return false;
        }
        return SendChunks(path, top, fileTime, -1, sourceBytes, true, false, readWhole) || failed(__LINE__);
    }

    // The service takes the total first, and it must be the bytes sent.
    if (!compress) {
        int64_t total = sourceSize;
        if (total < 0) {
            LOG_FAILURE_LINE();
            return false;
        }
        if (key) total = chain.Encryption()->EstimateEncryptedSize(total, !m_bUnencryptedNames);
        if (!BeginUploadSession(path, total)) {
            LOG_FAILURE_LINE();
            return false;
        }
        return SendChunks(path, top, fileTime, total, sourceBytes, true, false, readWhole) || failed(__LINE__);
    }
    // Compression hides the total: the chain goes to a private file first,
    // whose length is declared and whose bytes are sent.
    UniqueFd spool = CreatePrivateSpoolFile();
    if (!spool) {
        LogMessage(eLogError, "Cannot create a temporary file in %s: %s", GetDataFolder().c_str(),
                   std::strerror(errno));
        LOG_FAILURE_LINE();
        return false;
    }
    // The owner may cancel while the file is prepared; progress counts the
    // bytes sent, so it starts once they go.
    std::vector<uint8_t> buffer(static_cast<size_t>(kTransferChunkSize), 0);
    for (;;) {
        if (Ask(eDriveTransferPosition, 0) != 0) {
            LOG_FAILURE_LINE();
            return false;
        }
        int n = kTransferChunkSize;
        if (!top.Read(buffer.data(), &n) || !localfs::WriteAll(spool.Get(), buffer.data(), static_cast<size_t>(n)))
            return failed(__LINE__);
        if (top.IsEOF()) break;
    }
    // The spool holds the source read whole; nothing is sent of a changed one.
    if (!readWhole()) return failed(__LINE__);
    const off_t total = ::lseek(spool.Get(), 0, SEEK_CUR);
    if (total < 0 || ::lseek(spool.Get(), 0, SEEK_SET) != 0) {
        LOG_FAILURE_LINE();
        return false;
    }
    const int64_t sourceDone = sourceBytes();
    CLocalStream spooled;
    if (!spooled.Adopt(spool.Release())) {
        LOG_FAILURE_LINE();
        return false;
    }
    spooled.SetBufferSize(kTransferChunkSize);
    if (!BeginUploadSession(path, total)) {
        LOG_FAILURE_LINE();
        return false;
    }
    return SendChunks(path, spooled, fileTime, total,
                      [&]() -> int64_t { return Scaled(sourceDone, spooled.GetBytesRead(), total); }, true, false);
}

bool CGenericDrive::SendChunks(const std::string& path, CGenericStream& top, int fileTime, int64_t declaredTotal,
                               const std::function<int64_t()>& position, bool askNetwork, bool copy,
                               const std::function<bool()>& beforeLast) {
    if (m_pRestClient) m_pRestClient->m_pUploadThrottleMgr = m_pUploadThrottleMgr;
    std::vector<uint8_t> buffer(static_cast<size_t>(kTransferChunkSize), 0);
    int64_t offset = 0;
    for (;;) {
        if (Ask(eDriveTransferPosition, position()) != 0) {
            LOG_FAILURE_LINE();
            return false;
        }
        int n = kTransferChunkSize;
        if (!top.Read(buffer.data(), &n) || n < 0 || n > kTransferChunkSize) {
            LOG_FAILURE_LINE();
            return false;
        }
        if (n == 0) buffer[0] = 0;
        bool last = top.IsEOF();
        if (!last && declaredTotal >= 0 && offset + n == declaredTotal) {
            // The chunk that meets a declared total commits the copy: the
            // source must end here, not a byte later.
            char more[1];
            int extra = 1;
            if (!top.Read(more, &extra) || extra != 0 || !top.IsEOF()) {
                LogMessage(eLogError, "Upload of %s: more bytes to send than the %lld declared", path.c_str(),
                           static_cast<long long>(declaredTotal));
                LOG_FAILURE_LINE();
                return false;
            }
            last = true;
        }
        if (n == 0 && !last) {
            // Nothing read and no end: the source is stuck.
            LOG_FAILURE_LINE();
            return false;
        }
        // A declared total must be met exactly: more bytes, or an end before
        // it, would leave a file other than the one read.
        if (declaredTotal >= 0 && (offset + n > declaredTotal || (last && offset + n != declaredTotal))) {
            LogMessage(eLogError, "Upload of %s: %lld bytes to send, %lld declared", path.c_str(),
                       static_cast<long long>(offset + n), static_cast<long long>(declaredTotal));
            LOG_FAILURE_LINE();
            return false;
        }
        // The last chunk commits the copy: only of a source read whole.
        if (last && beforeLast && !beforeLast()) {
            LOG_FAILURE_LINE();
            return false;
        }
        const int time = offset == 0 ? fileTime : 0;
        for (;;) {
            m_nTransferRetries = 0;
            m_nProgressStreamSize = n;
            if (_UploadFileChunk(path, offset, buffer.data(), n, last, time, false, 0)) break;
            if (copy) LogMessage(eLogInfo, "Uploading next %d bytes", n);
            const int error = GetLastDriveError();
            int question = 0;
            if (error == eDriveFull) question = eDriveChunkDestinationFull;
            else if (error == eDriveNetwork && askNetwork) question = eDriveChunkNetworkFailed;
            if (question == 0 || !m_pfnCallback || Ask(question, 0) != 1) {
                LOG_FAILURE_LINE();
                return false;
            }
        }
        offset += n;
        if (last) {
            Ask(eDriveTransferPosition, position());
            return true;
        }
    }
}

// --- copy --------------------------------------------------------------------

bool CGenericDrive::RunCopy(const std::string& target, const std::string& source, bool /*raw*/) {
    m_nLastError = eDriveOK;
    if (target.empty() || source.empty() || !EnsureAccessToken()) return false;
    DRIVEITEM item;
    if (!GetItemInfo(source, 2, item, true, false)) return false;
    if (!PrepareDownload(source)) return false;
    // Source and target belong to one backup: the stored bytes are copied
    // as they are, so the copy reads back like its source.
    COnlineStream online(this, source);
    online.SetBufferSize(kTransferChunkSize);
    const int64_t total = DeclaresUploadTotal() ? item.filesize : -1;
    if (!BeginUploadSession(target, total)) {
        LOG_FAILURE_LINE();
        return false;
    }
    return SendChunks(target, online, item.modifytime, total, [&]() -> int64_t { return online.GetBytesReceived(); },
                      false, true);
}

// --- download ----------------------------------------------------------------

bool CGenericDrive::RunDownload(const std::string& path, const std::string& local, bool raw) {
    m_nLastError = eDriveOK;
    if (path.empty() || local.empty() || !EnsureAccessToken()) return false;
    if (!PrepareDownload(path)) return false;

    COnlineStream online(this, path);
    STREAMCHAINOPTIONS options;
    options.compress = m_bCompress && !raw;
    options.key = raw ? nullptr : Key();
    options.namesInClear = m_bUnencryptedNames;
    options.bufferSize = kTransferChunkSize;
    CStreamChain chain;
    CGenericStream& top = chain.BuildDownload(online, options);

    // The file is written beside its target and takes its place only when
    // complete: a failed download leaves the previous file (or none).
    const std::string folder = GetParentPath(local);
    const std::string leaf = GetFileNameFromPath(local);
    UniqueFd dir(::open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat old {};
    bool replaces = false;
    if (dir && ::fstatat(dir.Get(), leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        // A folder, FIFO, socket or device in the target's place is not
        // ours to replace.
        if (!S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) {
            LogMessage(eLogWarning, "Not downloaded, the target is no regular file: %s", local.c_str());
            LOG_FAILURE_LINE();
            return false;
        }
        replaces = S_ISREG(old.st_mode);
    }
    std::string temp;
    UniqueFd out;
    if (dir && !leaf.empty()) out = localfs::CreateTempFileAt(dir.Get(), leaf, temp);
    if (!out) {
        LogMessage(eLogError, "Cannot create a file beside %s: %s", local.c_str(), std::strerror(errno));
        LOG_FAILURE_LINE();
        return false;
    }
    auto fail = [&](bool log) {
        out.Reset();
        ::unlinkat(dir.Get(), temp.c_str(), 0);
        if (log) LOG_FAILURE_LINE();
        return false;
    };

    std::vector<uint8_t> buffer(static_cast<size_t>(kTransferChunkSize), 0);
    for (;;) {
        if (Ask(eDriveTransferPosition, online.GetBytesReceived()) != 0) return fail(true);
        int n = kTransferChunkSize;
        if (!top.Read(buffer.data(), &n)) {
            // The remote file went away: no log line of its own.
            return fail(GetLastDriveError() != eDriveNotFound);
        }
        if (n > 0 && !localfs::WriteAll(out.Get(), buffer.data(), static_cast<size_t>(n))) {
            LogMessage(eLogError, "Cannot write %s: %s", local.c_str(), std::strerror(errno));
            return fail(true);
        }
        if (top.IsEOF()) break;
    }
    Ask(eDriveTransferPosition, online.GetBytesReceived());
    // A file restored over another keeps its owner (where permitted) and
    // permission bits; a new one gets the usual 0644.
    if (replaces) {
        if (::fchown(out.Get(), old.st_uid, old.st_gid) != 0) {
            // Not permitted: the file stays with whoever restores it.
        }
        (void)::fchmod(out.Get(), old.st_mode & 07777 & ~(S_ISUID | S_ISGID));
    } else {
        (void)::fchmod(out.Get(), 0644);
    }
    if (::fsync(out.Get()) != 0 || ::close(out.Release()) != 0) return fail(true);
    if (::renameat(dir.Get(), temp.c_str(), dir.Get(), leaf.c_str()) != 0) {
        LogMessage(eLogError, "Cannot put %s in place: %s", local.c_str(), std::strerror(errno));
        return fail(true);
    }
    return true;
}
