#include "drives/LocalDrive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "core/EncryptedStream.h"
#include "core/GenericStream.h"
#include "core/Log.h"
#include "core/StreamChain.h"
#include "core/Utils.h"
#include "drives/BackupLayout.h"
#include "drives/LocalFs.h"
#include "platform/Text.h"
#include "platform/Time.h"

using localfs::UniqueFd;

namespace {

constexpr int kBlockSize = kLocalChainBufferSize;
constexpr auto kSlowPause = std::chrono::milliseconds(500);
// The buffer an "index" record is made in.
constexpr int kIndexBufferSize = 16384;

#define LOG_FAILED(operation) LogMessage(eLogError, "%s failed at line %i.", operation, __LINE__)

// The components of a valid relative path; none for "/".
std::vector<std::string> SplitRel(std::string_view rel) {
    std::vector<std::string> parts;
    size_t pos = 1;
    while (pos < rel.size()) {
        const size_t next = rel.find('/', pos);
        const size_t end = next == std::string_view::npos ? rel.size() : next;
        parts.emplace_back(rel.substr(pos, end - pos));
        pos = end + 1;
    }
    return parts;
}

std::string JoinRel(const std::vector<std::string>& parts, size_t count) {
    if (count == 0) return "/";
    std::string out;
    for (size_t i = 0; i < count; ++i) out += "/" + parts[i];
    return out;
}

// A local file path as the copies take it.
bool IsValidLocalPath(const std::string& local) {
    return local.size() > 1 && local.back() != '/' && local.find('\0') == std::string::npos;
}

// errno of a path that is not there (a missing component, or a file where a
// folder should be).
bool IsMissing(int error) { return error == ENOENT || error == ENOTDIR; }

bool EntryExists(int folder, const std::string& name) {
    struct stat st {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Where a log line says something happened.
std::string Where(std::string_view folderRel, std::string_view name) {
    std::string out(folderRel);
    if (out != "/") out += "/";
    out += name;
    return out;
}

const char* KindOf(mode_t mode) {
    if (S_ISLNK(mode)) return "symbolic link";
    if (S_ISFIFO(mode)) return "FIFO";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
    return "special file";
}

bool SetModificationTime(int fd, const struct timespec& mtime) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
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

// The mode an index record is written with.
constexpr mode_t kIndexRecordMode = 0644;

}  // namespace

struct CLocalDrive::Resolved {
    UniqueFd parent;
    std::string leaf;   // empty for "/": parent is then the base itself
    std::string where;  // the parent's relative path, for log lines
};

CLocalDrive::CLocalDrive() = default;
CLocalDrive::~CLocalDrive() = default;

void CLocalDrive::SetKey(const uint8_t* key) {
    if (!key) {
        m_pKey.reset();
        return;
    }
    auto copy = std::make_unique<SecretKey>();
    std::copy(key, key + kCipherKeySize, copy->bytes);
    m_pKey = std::move(copy);
}

// --- paths -------------------------------------------------------------

bool CLocalDrive::IsValidPath(std::string_view rel) {
    if (rel.empty() || rel[0] != '/') return false;
    if (rel.size() == 1) return true;
    if (rel.back() == '/') return false;
    size_t pos = 1;
    while (pos <= rel.size()) {
        const size_t next = rel.find('/', pos);
        const size_t end = next == std::string_view::npos ? rel.size() : next;
        const std::string_view part = rel.substr(pos, end - pos);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
        pos = end + 1;
    }
    return true;
}

std::string CLocalDrive::GetFullPath(std::string_view rel) const {
    // Without a root a relative path would become one from the top of the file system.
    if (!IsValidPath(rel) || m_strRoot.empty()) return {};
    std::string full = platform::StrFormat("%s%s%s", RemoveTrailingBackslash(m_strRoot).c_str(),
                                           m_bVersioning ? "/current" : "", rel == "/" ? "" : std::string(rel).c_str());
    AddLongPathPrefix(full);
    return full;
}

bool CLocalDrive::OpenBase(UniqueFd& base, Create create) const {
    const std::string root = RemoveTrailingBackslash(m_strRoot);
    if (root.empty()) {
        errno = ENOENT;
        return false;
    }
    if (create != Create::None && !CreateDirectoryTree(root, false)) return false;
    // The root is the owner's choice and may itself be reached through a link.
    UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return false;
    if (!m_bVersioning) {
        base = std::move(top);
        return true;
    }
    base = localfs::OpenFolderAt(top.Get(), kCurrentFolderName, create != Create::None);
    return base.Valid();
}

bool CLocalDrive::OpenVersionBase(UniqueFd& base, bool create) const {
    const std::string root = RemoveTrailingBackslash(m_strRoot);
    if (root.empty() || !IsSafeEntryName(m_strVersionFolder) || EqualsNoCase(m_strVersionFolder, kCurrentFolderName)) {
        errno = EINVAL;
        return false;
    }
    UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return false;
    base = localfs::OpenFolderAt(top.Get(), m_strVersionFolder, create);
    return base.Valid();
}

bool CLocalDrive::Resolve(std::string_view rel, Create create, Resolved& out) const {
    const std::vector<std::string> parts = SplitRel(rel);
    UniqueFd folder;
    if (!OpenBase(folder, create)) return false;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        folder = localfs::OpenFolderAt(folder.Get(), parts[i], create == Create::All);
        if (!folder) return false;
    }
    out.parent = std::move(folder);
    out.leaf = parts.empty() ? std::string() : parts.back();
    out.where = JoinRel(parts, parts.empty() ? 0 : parts.size() - 1);
    return true;
}

// --- names ---------------------------------------------------------------

bool CLocalDrive::ReadHeaderName(int fd, std::string& name) const {
    uint8_t head[3];
    if (localfs::ReadFully(fd, head, sizeof head) != 3 || head[0] != kEncryptionFormat) return false;
    const int n = (head[1] << 8) | head[2];
    if (n < 1 || n > kMaxHeaderBlock) return false;
    std::vector<uint8_t> block(static_cast<size_t>(n));
    if (localfs::ReadFully(fd, block.data(), block.size()) != n) return false;
    return DecryptEncryptionHeader(name, block.data(), n, m_pKey->bytes, nullptr);
}

bool CLocalDrive::WriteIndexRecord(int folderFd, std::string_view realName) const {
    std::vector<uint8_t> header(kIndexBufferSize);
    int length = kIndexBufferSize;
    if (!m_pKey || !WriteEncryptionHeader(realName, header.data(), &length, m_pKey->bytes)) return false;
    return localfs::WriteFileAtomicAt(folderFd, kIndexFileName, header.data(), static_cast<size_t>(length),
                                      kIndexRecordMode);
}

CLocalDrive::EntryOutcome CLocalDrive::DescribeEntry(int folderFd, std::string_view where, const std::string& name,
                                                     LOCALITEM& item) {
    item = LOCALITEM{};
    const std::string path = Where(where, name);
    if (!platform::IsValidUtf8(name)) {
        LogMessage(eLogWarning, "Skipped, name is not valid UTF-8: %s", path.c_str());
        return EntryOutcome::Skip;
    }
    struct stat st {};
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryOutcome::Skip;
    item.name = item.realname = name;

    if (S_ISDIR(st.st_mode)) {
        item.directory = true;
        if (!m_pKey) return EntryOutcome::Keep;
        // Without a readable record the folder keeps its stored name.
        const UniqueFd folder = localfs::OpenFolderAt(folderFd, name, false);
        if (!folder) return EntryOutcome::Keep;
        bool notRegular = false;
        const UniqueFd record = localfs::OpenRegularFileAt(folder.Get(), kIndexFileName, nullptr, &notRegular);
        if (!record) {
            if (notRegular) LogMessage(eLogWarning, "Skipped, not a regular file: %s/%s", path.c_str(), kIndexFileName);
            return EntryOutcome::Keep;
        }
        std::string real;
        if (!ReadHeaderName(record.Get(), real)) return EntryOutcome::WrongKey;
        if (!IsSafeEntryName(real)) {
            LogMessage(eLogWarning, "Refused an unsafe name read from the backup: %s", path.c_str());
            return EntryOutcome::Skip;
        }
        item.realname = real;
        return EntryOutcome::Keep;
    }

    if (!S_ISREG(st.st_mode)) {
        LogMessage(eLogWarning, "Skipped, not a regular file: %s (%s)", path.c_str(), KindOf(st.st_mode));
        return EntryOutcome::Skip;
    }
    // What a copy cut off by a crash left behind is no entry of the backup.
    // It stays where it is: nothing here can tell a stale one from a copy
    // another drive is making right now.
    if (localfs::IsTempFileName(name)) {
        LogMessage(eLogWarning, "Skipped, temporary file of an unfinished copy: %s", path.c_str());
        return EntryOutcome::Skip;
    }
    if (IsLocalServiceFileName(name, m_pKey != nullptr)) return EntryOutcome::Skip;
    item.filesize = static_cast<int64_t>(st.st_size);

    if (m_pKey) {
        const UniqueFd file = localfs::OpenRegularFileAt(folderFd, name);
        if (!file) {
            LogMessage(eLogWarning, "Skipped, cannot be opened: %s", path.c_str());
            return EntryOutcome::Skip;
        }
        std::string real;
        if (!ReadHeaderName(file.Get(), real)) {
            LogMessage(eLogWarning, "Failed to read file header. File will be skiped.");
            return EntryOutcome::Skip;
        }
        if (!IsSafeEntryName(real)) {
            LogMessage(eLogWarning, "Refused an unsafe name read from the backup: %s", path.c_str());
            return EntryOutcome::Skip;
        }
        // An unfinished file shows as such under its real name too.
        if (name.size() > kIncompleteEnding.size() && EndsWithNoCase(name, kIncompleteEnding))
            real.append(kIncompleteEnding);
        item.realname = real;
    } else if (m_bCompress) {
        if (!StripCompressedEnding(name, item.realname)) {
            LogMessage(eLogWarning, "Skipped, not a file of a compressed backup: %s", path.c_str());
            return EntryOutcome::Skip;
        }
        // "...gz" and "..gz" would give "." and "..".
        if (!IsSafeEntryName(item.realname)) {
            LogMessage(eLogWarning, "Refused an unsafe name read from the backup: %s", path.c_str());
            return EntryOutcome::Skip;
        }
    }
    return EntryOutcome::Keep;
}

// --- folders -------------------------------------------------------------

bool CLocalDrive::CreateFolder(std::string_view rel) {
    if (!IsValidPath(rel)) {
        LOG_FAILED("CLocalDrive::CreateFolder");
        return false;
    }
    Resolved r;
    if (!Resolve(rel, Create::All, r) || (!r.leaf.empty() && !localfs::OpenFolderAt(r.parent.Get(), r.leaf, true))) {
        LOG_FAILED("CLocalDrive::CreateFolder");
        return false;
    }
    return true;
}

bool CLocalDrive::CreateDirectory(std::string_view rel, std::string_view realName) {
    if (!m_pKey) return CreateFolder(rel);
    Resolved r;
    if (!IsValidPath(rel) || rel == "/" || !IsSafeEntryName(realName) || !Resolve(rel, Create::Base, r)) {
        LOG_FAILED("CLocalDrive::CreateDirectory");
        return false;
    }
    const bool made = ::mkdirat(r.parent.Get(), r.leaf.c_str(), 0777) == 0;
    if (!made && errno != EEXIST) {
        LOG_FAILED("CLocalDrive::CreateDirectory");
        return false;
    }
    const UniqueFd folder = localfs::OpenFolderAt(r.parent.Get(), r.leaf, false);
    if (!folder || !WriteIndexRecord(folder.Get(), realName)) {
        // A folder made here goes again; one that was there keeps its record.
        if (made) ::unlinkat(r.parent.Get(), r.leaf.c_str(), AT_REMOVEDIR);
        LOG_FAILED("CLocalDrive::CreateDirectory");
        return false;
    }
    return true;
}

bool CLocalDrive::ListDirectory(std::string_view rel, LocalItemList& items) {
    m_nLastError = eLocalDriveOK;
    items.clear();
    if (!IsValidPath(rel)) {
        LOG_FAILED("CLocalDrive::ListDirectory");
        return false;
    }
    Resolved r;
    UniqueFd folder;
    if (Resolve(rel, Create::None, r))
        folder = r.leaf.empty() ? std::move(r.parent) : localfs::OpenFolderAt(r.parent.Get(), r.leaf, false);
    if (!folder) {
        // A folder that is not there has nothing in it; anything else (a
        // link, a file, no access) is no folder of the backup.
        if (IsMissing(errno)) return true;
        LOG_FAILED("CLocalDrive::ListDirectory");
        return false;
    }
    std::vector<std::string> names;
    if (!localfs::ListNamesAt(folder.Get(), names)) {
        LOG_FAILED("CLocalDrive::ListDirectory");
        return false;
    }
    for (const std::string& name : names) {
        LOCALITEM item;
        switch (DescribeEntry(folder.Get(), rel, name, item)) {
            case EntryOutcome::Keep: items.push_back(std::move(item)); break;
            case EntryOutcome::Skip: break;
            case EntryOutcome::WrongKey:
                m_nLastError = eLocalDriveWrongKey;
                items.clear();
                LOG_FAILED("CLocalDrive::ListDirectory");
                return false;
        }
    }
    return true;
}

bool CLocalDrive::GetItemInfo(std::string_view rel, LOCALITEM& item) {
    m_nLastError = eLocalDriveOK;
    item = LOCALITEM{};
    if (!IsValidPath(rel) || rel == "/") {
        LOG_FAILED("CLocalDrive::GetItemInfo");
        return false;
    }
    // The one entry as its parent's listing would give it.
    Resolved r;
    if (!Resolve(rel, Create::None, r) || !EntryExists(r.parent.Get(), r.leaf)) {
        m_nLastError = eLocalDriveNotFound;
        return false;
    }
    switch (DescribeEntry(r.parent.Get(), r.where, r.leaf, item)) {
        case EntryOutcome::Keep: return true;
        case EntryOutcome::Skip: break;
        case EntryOutcome::WrongKey:
            item = LOCALITEM{};
            m_nLastError = eLocalDriveWrongKey;
            LOG_FAILED("CLocalDrive::GetItemInfo");
            return false;
    }
    item = LOCALITEM{};
    m_nLastError = eLocalDriveNotFound;
    return false;
}

// --- copies --------------------------------------------------------------

int CLocalDrive::Ask(int code, int64_t value) {
    if (!m_pfnCallback) return 0;
    unsigned lo = 0;
    int hi = 0;
    SplitDriveValue(value, lo, hi);
    return m_pfnCallback(code, lo, hi, m_pCallbackContext);
}

bool CLocalDrive::OnFileAccessError(const std::string& path, int systemError) {
    if (!m_pfnCallback) return false;
    DRIVEFILEACCESSERROR record{systemError, path};
    const int answer = Ask(eLocalDriveFileAccessError, static_cast<int64_t>(reinterpret_cast<intptr_t>(&record)));
    if (answer == eFileAccessRetry) return true;
    if (answer == eFileAccessGiveUp) m_nLastError = eLocalDriveAborted;
    return false;
}

bool CLocalDrive::CopyBlocks(CGenericStream& top, int target, bool restoring,
                             const std::function<int64_t()>& position) {
    std::vector<char> buffer(static_cast<size_t>(top.GetBufferSize()));
    for (;;) {
        const bool slow = GetSlowRead();
        if (m_pCurrentLocalStream) m_pCurrentLocalStream->SetSlow(slow);
        if (m_pCurrentVssStream) m_pCurrentVssStream->SetSlow(slow);
        if (restoring) {
            if (Ask(eLocalDrivePosition, position()) != 0) return false;
        } else {
            if (Ask(eLocalDriveGoOn, 0) == -1) return false;
            Ask(eLocalDrivePosition, position());
        }
        int length = 0;
        if (!top.Read(buffer.data(), &length) || length < 0 || length > static_cast<int>(buffer.size())) return false;
        for (int done = 0; done < length;) {
            const int piece = length - done < kBlockSize ? length - done : kBlockSize;
            if (!localfs::WriteAll(target, buffer.data() + done, static_cast<size_t>(piece))) return false;
            done += piece;
            if (GetSlowRead()) std::this_thread::sleep_for(kSlowPause);
        }
        if (top.IsEOF()) {
            Ask(eLocalDrivePosition, position());
            return true;
        }
    }
}

bool CLocalDrive::CopyIntoBackup(const char* operation, std::string_view rel, const std::string& local, bool raw,
                                 bool keepOldVersion, bool snapshot) {
    m_nLastError = eLocalDriveOK;
    if ((raw && keepOldVersion) || !IsValidPath(rel) || rel == "/" || !IsValidLocalPath(local)) {
        LOG_FAILED(operation);
        return false;
    }
    if (snapshot && (!m_pEngine || !m_pEngine->m_fQMVSS_GetFileSize || !m_pEngine->m_fQMVSS_GetFileTime ||
                     !m_pEngine->m_fQMVSS_OpenFile || !m_pEngine->m_fQMVSS_ReadFile)) {
        LOG_FAILED(operation);
        return false;
    }
    Resolved r;
    if (!Resolve(rel, Create::All, r)) {
        LOG_FAILED(operation);
        return false;
    }

    // The source, with its modification time.
    CLocalStream localSource;
    CVssLocalStream vssSource(m_pEngine);
    CGenericStream* source = nullptr;
    struct timespec mtime {};
    // The stored copy gets the source's permission bits; owner only when
    // they cannot be learnt.
    mode_t mode = 0600;
    if (!snapshot) {
        for (;;) {
            struct stat st {};
            bool notRegular = false;
            const int fd = OpenRegularFileForRead(local, &st, &notRegular);
            if (fd >= 0) {
                localSource.Adopt(fd);
                mtime = st.st_mtim;
                mode = st.st_mode;
                break;
            }
            const int error = errno;
            if (notRegular) {
                LogMessage(eLogWarning, "Skipped, not a regular file: %s", local.c_str());
                LOG_FAILED(operation);
                return false;
            }
            if (!OnFileAccessError(local, error)) {
                LOG_FAILED(operation);
                return false;
            }
        }
        source = &localSource;
    } else {
        int64_t size = 0, creation = 0, lastWrite = 0;
        if (!m_pEngine->m_fQMVSS_GetFileSize(m_pEngine->m_pVss, local, &size) ||
            !m_pEngine->m_fQMVSS_GetFileTime(m_pEngine->m_pVss, local, &creation, &lastWrite)) {
            LOG_FAILED(operation);
            return false;
        }
        mtime = platform::FileTimeToTimespec(lastWrite);
        // The snapshot functions tell no mode; the snapshot holds the live files.
        struct stat st {};
        if (::stat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode;
        while (!vssSource.Open(local)) {
            if (!OnFileAccessError(local, errno)) {
                LOG_FAILED(operation);
                return false;
            }
        }
        source = &vssSource;
    }

    STREAMCHAINOPTIONS options;
    options.compress = m_bCompress && !raw;
    options.key = (m_pKey && !raw) ? m_pKey->bytes : nullptr;
    options.name = GetFileNameFromPath(local);
    options.bufferSize = kLocalChainBufferSize;
    CStreamChain chain;
    CGenericStream& top = chain.BuildUpload(*source, options);

    std::string temp;
    UniqueFd out = localfs::CreateTempFileAt(r.parent.Get(), r.leaf, temp);
    if (!out) {
        LOG_FAILED(operation);
        return false;
    }
    if (snapshot) m_pCurrentVssStream = &vssSource;
    else m_pCurrentLocalStream = &localSource;
    bool ok = CopyBlocks(top, out.Get(), false, [&]() -> int64_t {
        return snapshot ? vssSource.GetBytesRead() : localSource.GetBytesRead();
    });
    m_pCurrentLocalStream = nullptr;
    m_pCurrentVssStream = nullptr;

    if (ok) SetPermissionBits(out.Get(), mode);
    ok = ok && SetModificationTime(out.Get(), mtime) && ::fsync(out.Get()) == 0;
    ok = ::close(out.Release()) == 0 && ok;
    // The copy is complete: only now does the old one make way.
    if (ok && m_bVersioning && keepOldVersion && EntryExists(r.parent.Get(), r.leaf)) {
        ok = ReplaceKeepingOldVersion(rel, r, temp);
    } else if (ok) {
        ok = ::renameat(r.parent.Get(), temp.c_str(), r.parent.Get(), r.leaf.c_str()) == 0;
    }
    if (!ok) {
        ::unlinkat(r.parent.Get(), temp.c_str(), 0);
        LOG_FAILED(operation);
        return false;
    }
    return true;
}

bool CLocalDrive::ReplaceKeepingOldVersion(std::string_view rel, const Resolved& r, const std::string& temp) {
    const auto replace = [&] { return ::renameat(r.parent.Get(), temp.c_str(), r.parent.Get(), r.leaf.c_str()) == 0; };
    // A second name for the old copy in the version folder, then one rename
    // over it: the tree never lacks the file, whatever fails.
    struct stat st {};
    UniqueFd to;
    if (::fstatat(r.parent.Get(), r.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        OpenVersionParent(rel, to)) {
        if (::linkat(r.parent.Get(), r.leaf.c_str(), to.Get(), r.leaf.c_str(), 0) == 0) {
            if (replace()) return true;
            const int error = errno;
            ::unlinkat(to.Get(), r.leaf.c_str(), 0);
            errno = error;
            return false;
        }
        if (errno == EEXIST) {
            // The version folder keeps what it received first, as a move would.
            LogInfo("The version folder already holds %s; the later copy is removed.",
                    Where(r.where, r.leaf).c_str());
            return replace();
        }
    }
    // No link here (a FAT volume, a folder in the way): move, then rename.
    return MoveToVersionFolder(rel) && replace();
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
    Resolved r;
    if (!Resolve(rel, Create::None, r) || !EntryExists(r.parent.Get(), r.leaf)) {
        m_nLastError = eLocalDriveNotFound;
        LOG_FAILED("CLocalDrive::GetFile");
        return false;
    }
    CLocalStream stored;
    struct stat st {};
    for (;;) {
        bool notRegular = false;
        UniqueFd fd = localfs::OpenRegularFileAt(r.parent.Get(), r.leaf, &st, &notRegular);
        if (fd) {
            stored.Adopt(fd.Release());
            break;
        }
        const int error = errno;
        if (notRegular) {
            LogMessage(eLogWarning, "Skipped, not a regular file: %s", Where(r.where, r.leaf).c_str());
            LOG_FAILED("CLocalDrive::GetFile");
            return false;
        }
        if (error == ENOENT) m_nLastError = eLocalDriveNotFound;
        if (error == ENOENT || !OnFileAccessError(GetFullPath(rel), error)) {
            LOG_FAILED("CLocalDrive::GetFile");
            return false;
        }
    }

    STREAMCHAINOPTIONS options;
    options.compress = m_bCompress && !raw;
    options.key = (m_pKey && !raw) ? m_pKey->bytes : nullptr;
    options.bufferSize = kLocalChainBufferSize;
    CStreamChain chain;
    CGenericStream& top = chain.BuildDownload(stored, options);

    // The restored file is made beside its target and takes its place only
    // when complete.
    const std::string folder = GetParentPath(local);
    UniqueFd target(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string leaf = GetFileNameFromPath(local);
    std::string temp;
    UniqueFd out;
    if (target) out = localfs::CreateTempFileAt(target.Get(), leaf, temp);
    if (!out) {
        LOG_FAILED("CLocalDrive::GetFile");
        return false;
    }
    bool ok = CopyBlocks(top, out.Get(), true, [&]() -> int64_t { return stored.GetBytesRead(); });
    if (ok) {
        // A file restored over another keeps that file's owner and mode; a
        // new one gets the stored copy's mode.
        struct stat old {};
        if (::fstatat(target.Get(), leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode))
            TakeOverOwnerAndMode(out.Get(), old);
        else
            SetPermissionBits(out.Get(), st.st_mode);
    }
    ok = ok && SetModificationTime(out.Get(), st.st_mtim) && ::fsync(out.Get()) == 0;
    ok = ::close(out.Release()) == 0 && ok;
    if (ok) ok = ::renameat(target.Get(), temp.c_str(), target.Get(), leaf.c_str()) == 0;
    if (!ok) {
        ::unlinkat(target.Get(), temp.c_str(), 0);
        LOG_FAILED("CLocalDrive::GetFile");
        return false;
    }
    return true;
}

// --- renames and deletions ------------------------------------------------

bool CLocalDrive::RenameDirectory(std::string_view rel, std::string_view newRel) {
    m_nLastError = eLocalDriveOK;
    if (!IsValidPath(rel) || rel == "/") {
        LOG_FAILED("CLocalDrive::RenameDirectory");
        return false;
    }
    Resolved from;
    if (!Resolve(rel, Create::None, from)) {
        if (IsMissing(errno)) m_nLastError = eLocalDriveNotFound;
        LOG_FAILED("CLocalDrive::RenameDirectory");
        return false;
    }
    if (m_pKey) {
        // Only the record changes; newRel may be any path ending in the new name.
        const std::string newName = GetFileNameFromPath(RemoveTrailingBackslash(newRel));
        const UniqueFd folder = localfs::OpenFolderAt(from.parent.Get(), from.leaf, false);
        if (!folder && IsMissing(errno)) m_nLastError = eLocalDriveNotFound;
        if (!folder || !IsSafeEntryName(newName) || !WriteIndexRecord(folder.Get(), newName)) {
            LOG_FAILED("CLocalDrive::RenameDirectory");
            return false;
        }
        return true;
    }
    Resolved to;
    if (!IsValidPath(newRel) || newRel == "/" || !Resolve(newRel, Create::None, to) ||
        ::renameat(from.parent.Get(), from.leaf.c_str(), to.parent.Get(), to.leaf.c_str()) != 0) {
        if (errno == ENOENT && !EntryExists(from.parent.Get(), from.leaf)) m_nLastError = eLocalDriveNotFound;
        LOG_FAILED("CLocalDrive::RenameDirectory");
        return false;
    }
    return true;
}

bool CLocalDrive::Delete(std::string_view rel, bool keepFolder, bool toVersionFolder) {
    if (m_bVersioning && toVersionFolder && IsValidPath(rel)) {
        Resolved r;
        if (Resolve(rel, Create::None, r) && (r.leaf.empty() || EntryExists(r.parent.Get(), r.leaf)))
            return MoveToVersionFolder(rel);
    }
    return RemoveTree(rel, keepFolder);
}

bool CLocalDrive::RemoveTree(std::string_view rel, bool keepFolder) {
    if (!IsValidPath(rel)) {
        LOG_FAILED("CLocalDrive::RemoveTree");
        return false;
    }
    Resolved r;
    if (!Resolve(rel, Create::None, r)) {
        if (IsMissing(errno)) return true;
        LOG_FAILED("CLocalDrive::RemoveTree");
        return false;
    }
    bool ok;
    if (r.leaf.empty()) {
        ok = localfs::RemoveContentsAt(r.parent.Get(), "/");
        if (ok && !keepFolder) {
            r.parent.Reset();
            const std::string root = RemoveTrailingBackslash(m_strRoot);
            ok = (m_bVersioning ? ::rmdir((root + "/" + kCurrentFolderName).c_str()) : ::rmdir(root.c_str())) == 0;
        }
    } else {
        struct stat st {};
        if (::fstatat(r.parent.Get(), r.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return true;
            ok = false;
        } else if (S_ISDIR(st.st_mode) && keepFolder) {
            const UniqueFd folder = localfs::OpenFolderAt(r.parent.Get(), r.leaf, false);
            ok = folder && localfs::RemoveContentsAt(folder.Get(), std::string(rel));
        } else {
            ok = localfs::RemoveEntryAt(r.parent.Get(), r.leaf, r.where);
        }
    }
    if (!ok) LOG_FAILED("CLocalDrive::RemoveTree");
    return ok;
}

bool CLocalDrive::MergeMove(int fromFolder, int toFolder, const std::string& name, const std::string& where) {
    struct stat there {};
    if (::fstatat(toFolder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return false;
        return ::renameat(fromFolder, name.c_str(), toFolder, name.c_str()) == 0;
    }
    struct stat here {};
    if (::fstatat(fromFolder, name.c_str(), &here, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISDIR(here.st_mode) && S_ISDIR(there.st_mode)) {
        const UniqueFd from = localfs::OpenFolderAt(fromFolder, name, false);
        const UniqueFd to = localfs::OpenFolderAt(toFolder, name, false);
        std::vector<std::string> names;
        if (!from || !to || !localfs::ListNamesAt(from.Get(), names)) return false;
        const std::string inside = Where(where, name);
        bool all = true;
        for (const std::string& child : names) all = MergeMove(from.Get(), to.Get(), child, inside) && all;
        return all && ::unlinkat(fromFolder, name.c_str(), AT_REMOVEDIR) == 0;
    }
    // The version folder keeps what it received first: the state before
    // this run. What this run wrote in between goes.
    LogInfo("The version folder already holds %s; the later copy is removed.", Where(where, name).c_str());
    return localfs::RemoveEntryAt(fromFolder, name, where);
}

bool CLocalDrive::MoveToVersionFolder(std::string_view rel) {
    m_nLastError = eLocalDriveOK;
    if (!m_bVersioning || !IsValidPath(rel) || rel == "/") {
        LOG_FAILED("CLocalDrive::MoveToVersionFolder");
        return false;
    }
    Resolved from;
    if (!Resolve(rel, Create::None, from) || !EntryExists(from.parent.Get(), from.leaf)) {
        m_nLastError = eLocalDriveNotFound;
        LOG_FAILED("CLocalDrive::MoveToVersionFolder");
        return false;
    }
    UniqueFd to;
    if (!OpenVersionParent(rel, to) || !MergeMove(from.parent.Get(), to.Get(), from.leaf, from.where)) {
        LOG_FAILED("CLocalDrive::MoveToVersionFolder");
        return false;
    }
    return true;
}

bool CLocalDrive::OpenVersionParent(std::string_view rel, UniqueFd& to) {
    if (m_pKey && !CopyVersionDirectoryChain(rel)) return false;
    const std::vector<std::string> parts = SplitRel(rel);
    bool ok = OpenVersionBase(to, true);
    for (size_t i = 0; ok && i + 1 < parts.size(); ++i) {
        to = localfs::OpenFolderAt(to.Get(), parts[i], m_pKey == nullptr);
        ok = to.Valid();
    }
    return ok;
}

bool CLocalDrive::CopyVersionDirectoryChain(std::string_view rel) {
    if (!m_pKey || !m_bVersioning || !IsValidPath(rel)) {
        LOG_FAILED("CLocalDrive::CopyVersionDirectoryChain");
        return false;
    }
    const std::vector<std::string> parts = SplitRel(rel);
    UniqueFd from, to;
    if (!OpenBase(from, Create::None) || !OpenVersionBase(to, true)) {
        LOG_FAILED("CLocalDrive::CopyVersionDirectoryChain");
        return false;
    }
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string& name = parts[i];
        UniqueFd fromNext = localfs::OpenFolderAt(from.Get(), name, false);
        if (!fromNext) {
            LOG_FAILED("CLocalDrive::CopyVersionDirectoryChain");
            return false;
        }
        const bool made = ::mkdirat(to.Get(), name.c_str(), 0777) == 0;
        UniqueFd toNext = (made || errno == EEXIST) ? localfs::OpenFolderAt(to.Get(), name, false) : UniqueFd();
        bool ok = toNext.Valid();
        // Copy the record, never over one already there.
        if (ok && !EntryExists(toNext.Get(), kIndexFileName)) {
            const UniqueFd record = localfs::OpenRegularFileAt(fromNext.Get(), kIndexFileName);
            if (record) {
                std::vector<char> bytes(kMaxIndexRecordSize + 1);
                const ssize_t got = localfs::ReadFully(record.Get(), bytes.data(), bytes.size());
                ok = got > 0 && got <= kMaxIndexRecordSize &&
                     localfs::WriteFileAtomicAt(toNext.Get(), kIndexFileName, bytes.data(), static_cast<size_t>(got),
                                                kIndexRecordMode);
            } else {
                // A folder made without a record has none to copy.
                ok = errno == ENOENT;
            }
        }
        if (!ok) {
            toNext.Reset();
            if (made) ::unlinkat(to.Get(), name.c_str(), AT_REMOVEDIR);
            LOG_FAILED("CLocalDrive::CopyVersionDirectoryChain");
            return false;
        }
        from = std::move(fromNext);
        to = std::move(toNext);
    }
    return true;
}
