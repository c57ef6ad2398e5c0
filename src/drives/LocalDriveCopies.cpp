// The local-folder drive's copies into and out of a backup: a source read
// (again, where it changed while read) into a stored copy, a stored copy
// restored over or beside what the target holds.
#include "drives/LocalDrive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/EncryptedStream.h"
#include "core/GenericStream.h"
#include "core/Log.h"
#include "core/StreamChain.h"
#include "core/Utils.h"
#include "drives/BackupLayout.h"
#include "drives/LocalDriveInternal.h"
#include "drives/LocalFolderTraits.h"
#include "drives/LocalFs.h"
#include "drives/SourceCheck.h"
#include "platform/LongPath.h"
#include "platform/Text.h"
#include "platform/Time.h"

using localfs::UniqueFd;
using namespace localdrive;

namespace {

// A local file path as the copies take it.
bool IsValidLocalPath(const std::string& local) {
    return local.size() > 1 && local.back() != '/' && local.find('\0') == std::string::npos;
}

// Both times are given: FAT and exFAT through FUSE keep nothing of a change
// whose access time is left out.
bool SetModificationTime(int fd, const struct timespec& mtime) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const struct timespec times[2] = {now, mtime};
    return ::futimens(fd, times) == 0;
}

// Copies are made readable by their owner only and get their permission
// bits when complete. A file system that keeps no modes (FAT) refuses the
// change; the copy is no worse for it, so that is no failure.
void SetPermissionBits(int fd, mode_t mode) {
    if (::fchmod(fd, mode & 0777) != 0) return;
}

// A restore over a file keeps that file's owner where the system lets us
// (root), and its permission bits.
void TakeOverOwnerAndMode(int fd, const struct stat& old) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
        // Not permitted: the restored file stays with whoever restores it.
    }
    SetPermissionBits(fd, old.st_mode);
}

}  // namespace

// --- copies --------------------------------------------------------------

namespace {

// Stored files above this size are restored through a pipelined chain;
// below it the threads cost more than they give.
constexpr int64_t kPipelinedRestoreFrom = 4 * static_cast<int64_t>(kLocalChainBufferSize);

}  // namespace

int CLocalDrive::Ask(int code, int64_t value) {
    if (!m_pfnCallback) return 0;
    unsigned lo = 0;
    int hi = 0;
    SplitDriveValue(value, lo, hi);
    return m_pfnCallback(code, lo, hi, m_pCallbackContext);
}

bool CLocalDrive::FlushFileSystem(const std::string& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::syncfs(fd.Get()) != 0) {
        LogMessage(eLogError, "Cannot flush %s to the disk: %s", folder.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

bool CLocalDrive::FlushRestoredFileSystems() {
    bool ok = true;
    for (const auto& [device, folder] : m_restoredFileSystems) {
        if (!folder || ::syncfs(folder.Get()) != 0) {
            LogMessage(eLogError, "Cannot flush restored files to the disk: %s", std::strerror(errno));
            ok = false;
        }
    }
    m_restoredFileSystems.clear();
    return ok;
}

void CLocalDrive::BeginRun() {
    EndRun();
    m_run.active = true;
}

void CLocalDrive::EndRun() {
    m_run.active = false;
    m_run.storedFolder.clear();
    m_run.stored.Reset();
    m_run.storedWhere.clear();
    m_run.notedTarget = -1;
    m_run.askedTarget = -1;
}

bool CLocalDrive::OnFileAccessError(const std::string& path, int systemError) {
    if (!m_pfnCallback) return false;
    DRIVEFILEACCESSERROR record{systemError, path};
    const int answer = Ask(eLocalDriveFileAccessError, static_cast<int64_t>(reinterpret_cast<intptr_t>(&record)));
    if (answer == eFileAccessRetry) return true;
    if (answer == eFileAccessGiveUp) m_nLastError = eLocalDriveAborted;
    return false;
}

bool CLocalDrive::CopyIntoBackup(const char* operation, std::string_view rel, const std::string& local, bool raw,
                                 bool keepOldVersion, bool snapshot) {
    // The commit step every drive shares: a source that changed while it
    // was read is read once more; a second change fails the file, and its
    // earlier copy stays.
    return StoreReadWhole(local, [&] {
               bool changed = false;
               if (CopyIntoBackupOnce(operation, rel, local, raw, keepOldVersion, snapshot, changed))
                   return eCopyAttempt::Stored;
               return changed ? eCopyAttempt::SourceChanged : eCopyAttempt::Failed;
           }) == eCopyAttempt::Stored;
}

bool CLocalDrive::CopyIntoBackupOnce(const char* operation, std::string_view rel, const std::string& local, bool raw,
                                     bool keepOldVersion, bool snapshot, bool& changed) {
    m_nLastError = eLocalDriveOK;
    m_nLastPlaceError = 0;
    m_strLastFailure.clear();
    changed = false;
    // The failure line names the file and why.
    const auto fail = [&](int line, const std::string& reason) {
        m_strLastFailure = reason;
        LogMessage(eLogError, "%s failed at line %i: %s: %s", operation, line, local.c_str(), reason.c_str());
        return false;
    };
    const auto systemReason = [](int error, const char* otherwise) {
        return error != 0 ? std::string(std::strerror(error)) : std::string(otherwise);
    };
    if ((raw && keepOldVersion) || !IsValidPath(rel) || rel == "/" || !IsValidLocalPath(local))
        return fail(__LINE__, "a name the backup cannot hold");
    if (snapshot && (!m_pEngine || !m_pEngine->m_fQMVSS_GetFileSize || !m_pEngine->m_fQMVSS_GetFileTime ||
                     !m_pEngine->m_fQMVSS_OpenFile || !m_pEngine->m_fQMVSS_ReadFile))
        return fail(__LINE__, "no snapshot functions");
    NoteChange();
    Resolved r;
    if (!Resolve(rel, Create::All, r)) {
        m_nLastPlaceError = errno;
        NoteMissingDestination();
        return fail(__LINE__, systemReason(m_nLastPlaceError, "its folder in the backup cannot be made"));
    }

    // The source, with its modification time.
    CLocalStream localSource;
    CVssLocalStream vssSource(m_pEngine);
    CGenericStream* source = nullptr;
    struct timespec mtime {};
    // The stored copy gets the source's permission bits; owner only when
    // they cannot be learnt.
    mode_t mode = 0600;
    int64_t sourceSize = 0;
    // The source as it was when the copy began.
    CSourceMark mark;
    if (!snapshot) {
        for (;;) {
            struct stat st {};
            bool notRegular = false;
            const int fd = OpenRegularFileForRead(local, &st, &notRegular);
            if (fd >= 0) {
                localSource.Adopt(fd);
                mark.TakeOpened(fd);
                mtime = st.st_mtim;
                mode = st.st_mode;
                sourceSize = st.st_size;
                break;
            }
            const int error = errno;
            if (notRegular) {
                LogMessage(eLogWarning, "Skipped, not a regular file: %s", local.c_str());
                return fail(__LINE__, "not a regular file");
            }
            if (!OnFileAccessError(local, error)) return fail(__LINE__, systemReason(error, "it cannot be opened"));
        }
        source = &localSource;
    } else {
        int64_t size = 0, creation = 0, lastWrite = 0;
        if (!m_pEngine->m_fQMVSS_GetFileSize(m_pEngine->m_pVss, local, &size) ||
            !m_pEngine->m_fQMVSS_GetFileTime(m_pEngine->m_pVss, local, &creation, &lastWrite))
            return fail(__LINE__, "the snapshot tells no size or time");
        mtime = platform::FileTimeToTimespec(lastWrite);
        sourceSize = size;
        // The snapshot functions tell no mode; the snapshot holds the live files.
        struct stat st {};
        if (platform::StatPath(local, &st, true) == 0 && S_ISREG(st.st_mode)) {
            mode = st.st_mode;
            mark.TakePath(local);
        }
        while (!vssSource.Open(local)) {
            const int error = errno;
            if (!OnFileAccessError(local, error)) return fail(__LINE__, systemReason(error, "it cannot be opened"));
        }
        source = &vssSource;
    }

    STREAMCHAINOPTIONS options;
    options.compress = m_bCompress && !raw;
    options.key = (m_pKey && !raw) ? m_pKey->bytes : nullptr;
    options.name = GetFileNameFromPath(local);
    options.bufferSize = kLocalChainBufferSize;
    // A large file's chunks are deflated on several cores at once, into the
    // same bytes.
    if (sourceSize > kParallelCompressionFrom) options.pool = m_pCompressionPool;
    CGenericStream& top = m_chain.BuildUpload(*source, options);
    // No thread goes on deflating for a copy that has ended.
    struct AbandonAtEnd {
        CStreamChain& chain;
        ~AbandonAtEnd() { chain.Abandon(); }
    } abandonAtEnd{m_chain};

    localfs::PendingFile out;
    if (!out.Create(r.parent.Get(), r.leaf, m_pTempRecord.get(), m_bNamedTempFiles))
        return fail(__LINE__, systemReason(errno, "its copy cannot be made"));
    if (snapshot) m_pCurrentVssStream = &vssSource;
    else m_pCurrentLocalStream = &localSource;
    errno = 0;
    bool ok = CopyBlocks(top, out.Fd(), false, [&]() -> int64_t {
        return snapshot ? vssSource.GetBytesRead() : localSource.GetBytesRead();
    });
    int error = errno;
    m_pCurrentLocalStream = nullptr;
    m_pCurrentVssStream = nullptr;
    // What was read is the file only if the path still names it unchanged.
    if (ok && !mark.Unchanged(local)) {
        changed = true;
        m_nLastError = eLocalDriveSourceChanged;
        out.Discard();
        return fail(__LINE__, "it changed while it was read");
    }

    // The engine must be able to read its copy back (and replace it): the
    // owner always reads and writes it, whatever the source allows.
    if (ok) SetPermissionBits(out.Fd(), mode | S_IRUSR | S_IWUSR);
    if (ok) {
        ok = SetModificationTime(out.Fd(), mtime) && (!m_bFlushEachFile || ::fsync(out.Fd()) == 0);
        if (!ok) error = errno;
    }
    // Left to the run's one flush, every copy's bytes start for the disk
    // now, beside the copies that follow, so the flush finds little left.
    // Only a start: nothing waits here.
    if (ok && !m_bFlushEachFile) (void)::sync_file_range(out.Fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    // The copy is complete: only now does the old one make way.
    if (ok && m_bVersioning && keepOldVersion && HasVersionFolder() && EntryExists(r.parent.Get(), r.leaf)) {
        ok = out.Close() && ReplaceKeepingOldVersion(rel, r, out.TempName());
        if (ok) out.Committed();
        else error = m_nLastPlaceError = errno;
    } else if (ok) {
        ok = out.Commit();
        if (!ok) error = m_nLastPlaceError = errno;
    }
    if (!ok) {
        out.Discard();
        return fail(__LINE__, m_nLastError == eLocalDriveAborted ? std::string("given up")
                                                                 : systemReason(error, "its copy cannot be written"));
    }
    // A copy whose time cannot be given again is complete; the next run
    // takes it for changed.
    if (!localfs::RestampByName(r.parent.Get(), r.leaf, mtime))
        LogMessage(eLogWarning, "Cannot give the copy its source's time: %s", Where(r.where, r.leaf).c_str());
    return true;
}

bool CLocalDrive::PutFile(std::string_view rel, const std::string& local, bool raw, bool keepOldVersion) {
    return CopyIntoBackup("CLocalDrive::PutFile", rel, local, raw, keepOldVersion, false);
}

bool CLocalDrive::PutVSSFile(std::string_view rel, const std::string& local, bool keepOldVersion) {
    return CopyIntoBackup("CLocalDrive::PutVSSFile", rel, local, false, keepOldVersion, true);
}

bool CLocalDrive::GetFile(std::string_view rel, const std::string& local, bool raw) {
    m_nLastError = eLocalDriveOK;
    if (!IsValidPath(rel) || rel == "/" || !IsValidLocalPath(local)) {
        LOG_FAILED("CLocalDrive::GetFile");
        return false;
    }
    const std::string folder = GetParentPath(local);
    UniqueFd target(platform::OpenPath(folder.empty() ? "." : folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return GetFileAt(rel, target.Get(), GetFileNameFromPath(local), local, raw);
}

bool CLocalDrive::GetFileAt(std::string_view rel, int folderFd, const std::string& leaf, const std::string& shown,
                            bool raw) {
    m_nLastError = eLocalDriveOK;
    if (!IsValidPath(rel) || rel == "/" || !IsSafeEntryName(leaf)) {
        LOG_FAILED("CLocalDrive::GetFile");
        return false;
    }
    // No stored copy yet is what a first run expects: the caller decides.
    const auto noStoredCopy = [&] {
        m_nLastError = eLocalDriveNotFound;
        LogMessage(eLogInfo, "CLocalDrive::GetFile: no stored copy of %s", std::string(rel).c_str());
        return false;
    };
    // In a run the stored folder is looked up for its first file only.
    const size_t slash = rel.find_last_of('/');
    const std::string_view storedFolder = rel.substr(0, slash);
    Resolved r;
    if (!(m_run.active && m_run.stored && m_run.storedFolder == storedFolder)) {
        if (!Resolve(rel, Create::None, r)) {
            if (IsMissing(errno)) return noStoredCopy();
            LogMessage(eLogError, "Cannot look up %s: %s", std::string(rel).c_str(), std::strerror(errno));
            LOG_FAILED("CLocalDrive::GetFile");
            return false;
        }
        if (m_run.active) {
            m_run.stored = std::move(r.parent);
            m_run.storedWhere = std::move(r.where);
            m_run.storedFolder = std::string(storedFolder);
        }
    }
    const int storedParent = m_run.active ? m_run.stored.Get() : r.parent.Get();
    const std::string& where = m_run.active ? m_run.storedWhere : r.where;
    const std::string storedLeaf(rel.substr(slash + 1));
    CLocalStream stored;
    struct stat st {};
    for (;;) {
        bool notRegular = false;
        UniqueFd fd = localfs::OpenRegularFileAt(storedParent, storedLeaf, &st, &notRegular);
        if (fd) {
            // Where the stored copy's disk keeps no modes its mode is made
            // up: a new file gets one only its owner may read and write.
            if (m_modes.device != st.st_dev || !m_modes.known) {
                m_modes.device = st.st_dev;
                m_modes.known = true;
                m_modes.kept = !localfs::KeepsNoModes(fd.Get());
            }
            if (!m_modes.kept) st.st_mode = (st.st_mode & S_IFMT) | S_IRUSR | S_IWUSR;
            stored.Adopt(fd.Release());
            break;
        }
        const int error = errno;
        if (notRegular) {
            LogMessage(eLogWarning, "Skipped, not a regular file: %s", Where(where, storedLeaf).c_str());
            LOG_FAILED("CLocalDrive::GetFile");
            return false;
        }
        if (IsMissing(error)) return noStoredCopy();
        if (!OnFileAccessError(GetFullPath(rel), error)) {
            LOG_FAILED("CLocalDrive::GetFile");
            return false;
        }
    }

    STREAMCHAINOPTIONS options;
    options.compress = m_bCompress && !raw;
    options.key = (m_pKey && !raw) ? m_pKey->bytes : nullptr;
    options.bufferSize = kLocalChainBufferSize;
    // A large file is read, decrypted, inflated and written on several
    // cores at once.
    options.pipelined = st.st_size > kPipelinedRestoreFrom;
    if (options.pipelined) options.pool = m_pCompressionPool;
    CGenericStream& top = m_chain.BuildDownload(stored, options);
    // No stage reads on once the copy has ended, and none outlives the
    // stored file it reads.
    struct AbandonAtEnd {
        CStreamChain& chain;
        ~AbandonAtEnd() { chain.Abandon(); }
    } abandonAtEnd{m_chain};

    // The restored file is made beside its target and takes its place only
    // when complete.
    const bool target = folderFd >= 0;
    struct stat there {};
    bool replacesFile = false;
    if (target && ::fstatat(folderFd, leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        replacesFile = S_ISREG(there.st_mode);
        // A FIFO, socket, device or folder in the target's place is not
        // ours to replace (as root a restore onto /dev/null would).
        if (!S_ISREG(there.st_mode) && !S_ISLNK(there.st_mode)) {
            LogMessage(eLogWarning, "Not restored, the target is no regular file: %s (%s)", shown.c_str(),
                       S_ISDIR(there.st_mode) ? "folder" : KindOf(there.st_mode));
            LOG_FAILED("CLocalDrive::GetFile");
            return false;
        }
    }
    localfs::PendingFile out;
    if (!target || !out.Create(folderFd, leaf, m_pTempRecord.get(), m_bNamedTempFiles)) {
        LOG_FAILED("CLocalDrive::GetFile");
        return false;
    }
    bool ok = CopyBlocks(top, out.Fd(), true, [&]() -> int64_t { return stored.GetBytesRead(); });
    if (ok) {
        // A file restored over another keeps that file's owner and mode; a
        // new one gets the stored copy's mode.
        if (replacesFile)
            TakeOverOwnerAndMode(out.Fd(), there);
        else
            SetPermissionBits(out.Fd(), st.st_mode);
    }
    ok = ok && SetModificationTime(out.Fd(), st.st_mtim) && (!m_bFlushEachFile || ::fsync(out.Fd()) == 0);
    if (ok) ok = out.Commit();
    if (ok && !(m_run.active && m_run.askedTarget == folderFd)) {
        m_run.targetInodesLast = localfs::InodesLast(folderFd);
        if (m_run.active) m_run.askedTarget = folderFd;
    }
    if (ok && !localfs::RestampByName(folderFd, leaf, st.st_mtim, m_run.targetInodesLast))
        LogMessage(eLogWarning, "Cannot give the restored file its stored time: %s", shown.c_str());
    if (!ok) {
        out.Discard();
        LOG_FAILED("CLocalDrive::GetFile");
        return false;
    }
    if (!m_bFlushEachFile && !(m_run.active && m_run.notedTarget == folderFd)) {
        if (m_run.active) m_run.notedTarget = folderFd;
        // A folder whose device cannot be learnt is flushed on its own.
        struct stat folderStat {};
        if (::fstat(folderFd, &folderStat) != 0) folderStat.st_dev = 0;
        const bool known =
            folderStat.st_dev != 0 &&
            std::any_of(m_restoredFileSystems.begin(), m_restoredFileSystems.end(),
                        [&](const auto& entry) { return entry.first == folderStat.st_dev; });
        if (!known) m_restoredFileSystems.emplace_back(folderStat.st_dev, UniqueFd(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0)));
    }
    return true;
}
