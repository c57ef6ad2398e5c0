// The local-folder drive: paths below the root, stored names and listings,
// folders, renames and deletions, and the sweep of unfinished copies.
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
#include "platform/LongPath.h"
#include "platform/Text.h"
#include "platform/Time.h"

using localfs::UniqueFd;
using namespace localdrive;

namespace {

// The buffer an "index" record is made in.
constexpr int kIndexBufferSize = 16384;

}  // namespace

CLocalDrive::CLocalDrive() = default;
CLocalDrive::~CLocalDrive() { ForgetListingsAhead(); }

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

namespace {

// The backup's own folder, made only inside a destination that is there:
// a destination that went away mid-run is never made again with its
// parents (under an absent disk's mount point, or in the user's place).
bool MakeBackupRoot(const std::string& root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    const std::string parent = GetParentPath(root);
    if (parent.empty() || ::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        errno = ENODEV;
        return false;
    }
    return ::mkdir(root.c_str(), 0777) == 0 || errno == EEXIST;
}

}  // namespace

void CLocalDrive::NoteMissingDestination() {
    if (errno == ENODEV) m_nLastError = eLocalDriveDestinationMissing;
}

bool CLocalDrive::IsPinnedRoot(int fd) const {
    if (!m_bRootPinned) return true;
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == m_rootDevice &&
        (!m_bRootInodeLasts || st.st_ino == m_rootInode))
        return true;
    LogMessage(eLogError, "The backup folder %s is no longer the one the run began on", m_strRoot.c_str());
    errno = ENODEV;
    return false;
}

UniqueFd CLocalDrive::OpenRoot(const std::string& root, bool create) const {
    if (create && !m_bRootPinned && !MakeBackupRoot(root)) return UniqueFd();
    UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) {
        // The run's root is gone from its path: the destination is.
        if (m_bRootPinned && IsMissing(errno)) errno = ENODEV;
        return UniqueFd();
    }
    if (!IsPinnedRoot(top.Get())) return UniqueFd();
    return top;
}

bool CLocalDrive::OpenBase(UniqueFd& base, Create create) const {
    const std::string root = RemoveTrailingBackslash(m_strRoot);
    if (root.empty()) {
        errno = ENOENT;
        return false;
    }
    // The root is the owner's choice and may itself be reached through a link.
    UniqueFd top = OpenRoot(root, create != Create::None);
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
    UniqueFd top = OpenRoot(root, false);
    if (!top) return false;
    base = localfs::OpenFolderAt(top.Get(), m_strVersionFolder, create);
    return base.Valid();
}

bool CLocalDrive::Resolve(std::string_view rel, Create create, Resolved& out) const {
    const std::string root = RemoveTrailingBackslash(m_strRoot);
    if (root.empty()) {
        errno = ENOENT;
        return false;
    }
    // rel is "/" or "/a/b/leaf": the folder "a/b" is opened in one step
    // where the system can, no link followed on the way.
    const size_t slash = rel.find_last_of('/');
    const std::string_view folder = slash == 0 ? std::string_view() : rel.substr(1, slash - 1);
    for (int attempt = 0;; ++attempt) {
        bool reused = false;
        int top = m_keptRoot.Open(root, &reused);
        if (top < 0 && create != Create::None && !m_bRootPinned) {
            if (!MakeBackupRoot(root)) return false;
            top = m_keptRoot.Open(root, &reused);
        }
        if (top < 0) {
            if (m_bRootPinned && IsMissing(errno)) errno = ENODEV;
            return false;
        }
        if (!IsPinnedRoot(top)) {
            m_keptRoot.Forget();
            return false;
        }
        UniqueFd current;
        if (m_bVersioning) current = localfs::OpenFolderAt(top, kCurrentFolderName, create != Create::None);
        if (m_bVersioning && !current) {
            out.parent.Reset();
        } else if (!folder.empty()) {
            out.parent = OpenBelowBase(m_bVersioning ? current.Get() : top, folder, create == Create::All);
        } else if (m_bVersioning) {
            out.parent = std::move(current);
        } else {
            // Entries at the top are reached from a root opened now: one
            // removed since would take them with it unseen.
            out.parent = OpenRoot(root, false);
        }
        if (out.parent) break;
        if (!reused || errno != ENOENT || attempt > 0) return false;
        m_keptRoot.Forget();
    }
    out.leaf = std::string(rel.substr(slash + 1));
    out.where = folder.empty() ? std::string("/") : "/" + std::string(folder);
    return true;
}

localfs::UniqueFd CLocalDrive::OpenBelowBase(int base, std::string_view folder, bool create) const {
    if (!m_bWalksFolders) return localfs::OpenFolderPathAt(base, folder, create);
    struct stat st {};
    if (::fstat(base, &st) != 0) return {};
    // A base made again, or the other of the root and "current", starts the way afresh.
    if (!m_walker.HasBase() || st.st_dev != m_walkerBase.first || st.st_ino != m_walkerBase.second) {
        if (!m_walker.Reset(base)) return {};
        m_walkerBase = {st.st_dev, st.st_ino};
    }
    return m_walker.Open(folder, create);
}

bool CLocalDrive::HoldsRegularFile(std::string_view rel) const {
    Resolved r;
    struct stat st {};
    return IsValidPath(rel) && rel != "/" && Resolve(rel, Create::None, r) && !r.leaf.empty() &&
           ::fstatat(r.parent.Get(), r.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// --- names ---------------------------------------------------------------

CLocalDrive::HeaderRead CLocalDrive::DecodeHeaderName(const uint8_t* first, ssize_t got, const uint8_t* key,
                                                     std::string& name, bool& longer) {
    longer = false;
    if (got < 3 || first[0] != kEncryptionFormat) return HeaderRead::Unreadable;
    const int n = (first[1] << 8) | first[2];
    if (n < kMinHeaderBlock || n > kMaxHeaderBlock) return HeaderRead::Unreadable;
    if (3 + n > got) {
        // A regular file reads short only at its end.
        if (got < static_cast<ssize_t>(kHeaderPeekSize)) return HeaderRead::Unreadable;
        longer = true;
        return HeaderRead::Unreadable;
    }
    return DecryptHeaderName(first + 3, n, key, name);
}

CLocalDrive::HeaderRead CLocalDrive::DecryptHeaderName(const uint8_t* block, int n, const uint8_t* key,
                                                      std::string& name) {
    int result = 0;
    if (DecryptEncryptionHeader(name, block, n, key, &result)) return HeaderRead::Ok;
    // Only a header whose check fails speaks of the key; a well-formed one
    // that fails otherwise is damaged.
    return result == -1 ? HeaderRead::CheckFailed : HeaderRead::Unreadable;
}

CLocalDrive::HeaderRead CLocalDrive::ReadHeaderName(int fd, std::string& name, const uint8_t* peeked,
                                                   ssize_t got) const {
    // One read covers the header of any name that fits a folder entry; a
    // longer one reads on. A small file takes one read, not a second that
    // finds nothing.
    uint8_t own[kHeaderPeekSize];
    const uint8_t* first = peeked;
    if (!first) {
        do {
            got = ::pread(fd, own, sizeof own, 0);
        } while (got < 0 && errno == EINTR);
        first = own;
    }
    bool longer = false;
    const HeaderRead read = DecodeHeaderName(first, got, m_pKey->bytes, name, longer);
    if (!longer) return read;
    const int n = (first[1] << 8) | first[2];
    std::vector<uint8_t> block(static_cast<size_t>(n));
    const size_t have = static_cast<size_t>(got) - 3;
    std::copy(first + 3, first + got, block.begin());
    if (localfs::ReadFullyAt(fd, block.data() + have, block.size() - have, got) !=
        static_cast<ssize_t>(block.size() - have))
        return HeaderRead::Unreadable;
    return DecryptHeaderName(block.data(), n, m_pKey->bytes, name);
}

bool CLocalDrive::WriteIndexRecord(int folderFd, std::string_view realName) const {
    std::vector<uint8_t> header(kIndexBufferSize);
    int length = kIndexBufferSize;
    if (!m_pKey || !WriteEncryptionHeader(realName, header.data(), &length, m_pKey->bytes)) return false;
    NoteChange();
    return localfs::WriteFileAtomicAt(folderFd, kIndexFileName, header.data(), static_cast<size_t>(length),
                                      kIndexRecordMode, m_pTempRecord.get(), m_bNamedTempFiles, m_bFlushEachFile);
}

CLocalDrive::EntryOutcome CLocalDrive::DescribeEntry(int folderFd, std::string_view where, const std::string& name,
                                                     LOCALITEM& item, PEEKEDENTRY* peeked) {
    item = LOCALITEM{};
    // Names are bytes: one that is not UTF-8 is listed as it is, and only
    // log lines convert it.
    const std::string path = Where(where, name);
    struct stat st {};
    if (peeked) {
        if (!peeked->statOk) return EntryOutcome::Skip;
        st = peeked->st;
    } else if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return EntryOutcome::Skip;
    }
    item.name = item.realname = name;

    if (S_ISDIR(st.st_mode)) {
        item.directory = true;
        if (!m_pKey) return EntryOutcome::Keep;
        // Without a readable record the folder keeps its stored name.
        const UniqueFd folder = localfs::OpenFolderAt(folderFd, name, false);
        if (!folder) return EntryOutcome::Keep;
        bool notRegular = false;
        const UniqueFd record = localfs::OpenForPeekAt(folder.Get(), kIndexFileName, &notRegular);
        if (!record) {
            if (notRegular) LogMessage(eLogWarning, "Skipped, not a regular file: %s/%s", path.c_str(), kIndexFileName);
            else if (errno != ENOENT) LogUnreadableRecord(path);
            return EntryOutcome::Keep;
        }
        std::string real;
        switch (ReadHeaderName(record.Get(), real)) {
            case HeaderRead::Ok: break;
            case HeaderRead::CheckFailed: return EntryOutcome::WrongKey;
            case HeaderRead::Unreadable:
                // Cut short or damaged: no finding about the key.
                LogUnreadableRecord(path);
                return EntryOutcome::Keep;
        }
        if (!IsSafeEntryName(real) && !m_bKeepsRefusedNames) {
            LogMessage(eLogWarning, "Refused an unsafe name read from the backup: %s", path.c_str());
            return EntryOutcome::Skip;
        }
        item.realname = real;
        return EntryOutcome::Keep;
    }

    if (!S_ISREG(st.st_mode)) {
        LogMessage(eLogWarning, "Skipped, not a regular file: %s (%s)", path.c_str(), KindOf(st.st_mode));
        return EntryOutcome::LeftOut;
    }
    if (IsServiceFileHere(where, name)) return EntryOutcome::Skip;
    item.filesize = static_cast<int64_t>(st.st_size);
    item.storedtime = FileTimeToUnixTime(platform::TimespecToFileTime(st.st_mtim));
    item.storedtimeNs = static_cast<int32_t>(st.st_mtim.tv_nsec);
    // A set's attribute word sits in its folder, and a version folder's
    // record in that folder, which a restore lists as any other; a user's
    // file of either name is stored as "file..." with a key, with ".gz"
    // when compressed.
    if ((m_pKey || m_bCompress) && (name == kBackupAttrFileName || name == kBackupVersionFileName))
        return EntryOutcome::Skip;

    if (m_pKey) {
        // The look above found a regular file.
        const bool ahead = peeked && peeked->opened;
        std::string real;
        HeaderRead read = HeaderRead::Unreadable;
        if (ahead && peeked->named) {
            read = peeked->read;
            real = std::move(peeked->real);
        } else {
            const UniqueFd file = ahead ? std::move(peeked->fd) : localfs::OpenSeenFileForPeekAt(folderFd, name);
            if (!file) {
                // Most often one the user may not read: not theirs to restore.
                LogMessage(eLogWarning, "Skipped, cannot be opened: %s", path.c_str());
                return EntryOutcome::Skip;
            }
            const uint8_t* first = ahead && !peeked->first.empty() ? peeked->first.data() : nullptr;
            read = ReadHeaderName(file.Get(), real, first, first ? peeked->got : -1);
        }
        if (read != HeaderRead::Ok) {
            LogMessage(eLogWarning, "Failed to read file header. File will be skiped.");
            return EntryOutcome::LeftOut;
        }
        if (!IsSafeEntryName(real)) {
            if (m_bKeepsRefusedNames) {
                item.realname = real;
                return EntryOutcome::Keep;
            }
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
            return EntryOutcome::LeftOut;
        }
        // "...gz" and "..gz" would give "." and "..".
        if (!IsSafeEntryName(item.realname) && !m_bKeepsRefusedNames) {
            LogMessage(eLogWarning, "Refused an unsafe name read from the backup: %s", path.c_str());
            return EntryOutcome::Skip;
        }
    }
    return EntryOutcome::Keep;
}

bool CLocalDrive::IsPendingCopy(int folderFd, const std::string& name, const std::vector<localfs::TempEntry>& pending,
                                bool byName) {
    for (const localfs::TempEntry& entry : pending) {
        if (entry.name != name) continue;
        return byName ? localfs::IsNotedFileByName(folderFd, entry) : localfs::IsNotedFile(folderFd, entry);
    }
    return false;
}

void CLocalDrive::LogUnreadableRecord(const std::string& folderPath) {
    LogMessage(eLogWarning, "The name record of %s cannot be read; the folder keeps its stored name.",
               folderPath.c_str());
}

bool CLocalDrive::IsServiceFileHere(std::string_view folderRel, std::string_view name) const {
    if (m_pKey && EqualsNoCase(name, kIndexFileName)) return true;
    // What the layout puts at the root and at the top of a version folder
    // is only found there; anywhere else a file of that name is the user's.
    if (m_bVersioning) return false;
    if (folderRel == "/") return EqualsNoCase(name, kBackupAttrFileName);
    if (!EqualsNoCase(name, kBackupVersionFileName) || folderRel.find('/', 1) != std::string_view::npos ||
        EqualsNoCase(folderRel.substr(1), kCurrentFolderName))
        return false;
    // A version folder lies beside "current".
    UniqueFd top;
    if (!OpenBase(top, Create::None)) return false;
    struct stat st {};
    return ::fstatat(top.Get(), kCurrentFolderName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// --- folders -------------------------------------------------------------

bool CLocalDrive::CreateFolder(std::string_view rel) {
    if (!IsValidPath(rel)) {
        LOG_FAILED("CLocalDrive::CreateFolder");
        return false;
    }
    Resolved r;
    // Nearly every folder is there already, and finding it so changes nothing.
    if (Resolve(rel, Create::None, r) && (r.leaf.empty() || localfs::OpenFolderAt(r.parent.Get(), r.leaf, false)))
        return true;
    NoteChange();
    if (!Resolve(rel, Create::All, r) || (!r.leaf.empty() && !localfs::OpenFolderAt(r.parent.Get(), r.leaf, true))) {
        NoteMissingDestination();
        LOG_FAILED("CLocalDrive::CreateFolder");
        return false;
    }
    return true;
}

bool CLocalDrive::CreateDirectory(std::string_view rel, std::string_view realName) {
    if (!m_pKey) return CreateFolder(rel);
    Resolved r;
    if (!IsValidPath(rel) || rel == "/" || !IsSafeEntryName(realName) || !Resolve(rel, Create::Base, r)) {
        NoteMissingDestination();
        LOG_FAILED("CLocalDrive::CreateDirectory");
        return false;
    }
    NoteChange();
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
    m_nLeftOut = 0;
    items.clear();
    if (!IsValidPath(rel)) {
        LOG_FAILED("CLocalDrive::ListDirectory");
        return false;
    }
    // One read ahead that failed is read again here, and fails as any other.
    std::unique_ptr<AheadListing> ahead = TakeAhead(rel);
    if (ahead && !ahead->listed) ahead.reset();
    UniqueFd folder;
    std::vector<std::string> names;
    if (ahead) {
        folder = std::move(ahead->folder);
        names = std::move(ahead->names);
    } else {
        Resolved r;
        if (Resolve(rel, Create::None, r))
            folder = r.leaf.empty() ? std::move(r.parent) : localfs::OpenFolderAt(r.parent.Get(), r.leaf, false);
        if (!folder) {
            // A folder that is not there has nothing in it; anything else (a
            // link, a file, no access) is no folder of the backup.
            if (IsMissing(errno)) return true;
            LOG_FAILED("CLocalDrive::ListDirectory");
            return false;
        }
        if (!localfs::ListNamesAt(folder.Get(), names)) {
            LOG_FAILED("CLocalDrive::ListDirectory");
            return false;
        }
    }
    // A copy being made, or one a crash cut off, is no entry: only names of
    // the temporary pattern can be one, and only the record tells.
    std::vector<localfs::TempEntry> pending;
    struct stat here {};
    // On FAT and exFAT the folder is known by its place, not its numbers.
    bool byName = false;
    if ((m_pTempRecord || m_pHiddenRecord) && std::any_of(names.begin(), names.end(), localfs::IsTempFileName) &&
        ::fstat(folder.Get(), &here) == 0) {
        byName = !localfs::InodesLast(folder.Get());
        const std::string place = byName ? localfs::PlaceOf(folder.Get(), RemoveTrailingBackslash(m_strRoot)) : "";
        for (localfs::TempRecord* record : {m_pTempRecord.get(), m_pHiddenRecord.get()}) {
            if (!record) continue;
            std::vector<localfs::TempEntry> more =
                byName ? record->AtPlace(place) : record->InFolder(here.st_dev, here.st_ino);
            pending.insert(pending.end(), more.begin(), more.end());
        }
    }
    const bool peekedAhead = ahead && ahead->peeked.size() == names.size();
    std::vector<const std::string*> entries;
    std::vector<PEEKEDENTRY*> peeked;
    entries.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        if (IsPendingCopy(folder.Get(), names[i], pending, byName)) continue;
        entries.push_back(&names[i]);
        if (peekedAhead) peeked.push_back(&ahead->peeked[i]);
    }
    if (!DescribeEntries(folder.Get(), rel, entries, items, peekedAhead ? peeked.data() : nullptr)) {
        m_nLastError = eLocalDriveWrongKey;
        items.clear();
        LOG_FAILED("CLocalDrive::ListDirectory");
        return false;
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
        // Not there is not the same as not readable: a folder we may not
        // enter is no missing folder.
        if (IsMissing(errno)) {
            m_nLastError = eLocalDriveNotFound;
            return false;
        }
        LogMessage(eLogError, "Cannot look up %s: %s", std::string(rel).c_str(), std::strerror(errno));
        LOG_FAILED("CLocalDrive::GetItemInfo");
        return false;
    }
    switch (DescribeEntry(r.parent.Get(), r.where, r.leaf, item)) {
        case EntryOutcome::Keep: return true;
        case EntryOutcome::Skip:
        case EntryOutcome::LeftOut: break;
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

// --- renames and deletions ------------------------------------------------

bool CLocalDrive::RenameFile(std::string_view rel, std::string_view newRel) {
    m_nLastError = eLocalDriveOK;
    if (!IsValidPath(rel) || rel == "/" || !IsValidPath(newRel) || newRel == "/") {
        LOG_FAILED("CLocalDrive::RenameFile");
        return false;
    }
    // Both ends are reached from the base without following a link.
    Resolved from, to;
    struct stat st {};
    if (!Resolve(rel, Create::None, from) ||
        ::fstatat(from.parent.Get(), from.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (IsMissing(errno)) m_nLastError = eLocalDriveNotFound;
        LOG_FAILED("CLocalDrive::RenameFile");
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        LogMessage(eLogWarning, "Not renamed, not a regular file: %s (%s)", std::string(rel).c_str(),
                   S_ISDIR(st.st_mode) ? "folder" : KindOf(st.st_mode));
        LOG_FAILED("CLocalDrive::RenameFile");
        return false;
    }
    struct stat there {};
    NoteChange();
    if (!Resolve(newRel, Create::None, to) ||
        (::fstatat(to.parent.Get(), to.leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(there.st_mode)) ||
        ::renameat(from.parent.Get(), from.leaf.c_str(), to.parent.Get(), to.leaf.c_str()) != 0) {
        LOG_FAILED("CLocalDrive::RenameFile");
        return false;
    }
    return true;
}

namespace {

// The path below the first folder named rootName in a noted folder path:
// the disk may be mounted elsewhere now.
bool BelowRootNamed(std::string_view folderPath, const std::string& rootName, std::string_view& below) {
    const std::string anchor = "/" + rootName;
    for (size_t at = folderPath.find(anchor); at != std::string_view::npos; at = folderPath.find(anchor, at + 1)) {
        const size_t end = at + anchor.size();
        if (end == folderPath.size()) {
            below = {};
            return true;
        }
        if (folderPath[end] == '/') {
            below = folderPath.substr(end + 1);
            return true;
        }
    }
    return false;
}

}  // namespace

bool CLocalDrive::RemoveUnfinishedCopies(time_t runStart, long runStartNs) {
    const std::string root = RemoveTrailingBackslash(m_strRoot);
    if (root.empty()) {
        LOG_FAILED("CLocalDrive::RemoveUnfinishedCopies");
        return false;
    }
    if (!m_pTempRecord) return true;
    // The whole backup: the tree, "current" and the version folders.
    const UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return IsMissing(errno);
    // The record names folders as the system does, links resolved.
    char real[PATH_MAX];
    if (!::realpath(root.c_str(), real)) return IsMissing(errno);
    const std::string base = real;
    // FAT and exFAT number their files anew at each mount, and the disk may
    // be mounted elsewhere now: there the root's own name anchors the place.
    const bool byName = !localfs::InodesLast(top.Get());
    const std::string rootName = base.substr(base.rfind('/') + 1);
    bool all = true;
    const bool swept = m_pTempRecord->SweepLeftovers([&](const localfs::TempEntry& entry) {
        std::string_view below;
        if (entry.folderPath == base) {
            below = {};
        } else if (entry.folderPath.size() > base.size() && entry.folderPath.compare(0, base.size(), base) == 0 &&
                   (base == "/" || entry.folderPath[base.size()] == '/')) {
            below = std::string_view(entry.folderPath).substr(base == "/" ? 1 : base.size() + 1);
        } else if (byName && !rootName.empty() && BelowRootNamed(entry.folderPath, rootName, below)) {
        } else {
            return false;  // another backup's
        }
        // Down from the root without following a link; the folder must
        // still be the one the file was made in.
        const UniqueFd folder = localfs::OpenFolderPathAt(top.Get(), below, false);
        struct stat fst {};
        if (!folder) return IsMissing(errno) || errno == ELOOP;
        if (::fstat(folder.Get(), &fst) != 0) return false;
        if (!byName && (fst.st_dev != entry.dev || fst.st_ino != entry.folder)) return true;
        struct stat st {};
        // Whatever has that name now may no longer be the file we made.
        const bool noted =
            byName ? localfs::IsNotedFileByName(folder.Get(), entry, &st) : localfs::IsNotedFile(folder.Get(), entry, &st);
        if (!noted) return errno == ENOENT || errno == 0;
        // The change time moves with every write and cannot be set back:
        // a copy still being made has a later one.
        if (st.st_ctim.tv_sec > runStart || (st.st_ctim.tv_sec == runStart && st.st_ctim.tv_nsec >= runStartNs))
            return false;
        const std::string path = Where(below.empty() ? std::string("/") : "/" + std::string(below), entry.name);
        if (::unlinkat(folder.Get(), entry.name.c_str(), 0) != 0 && errno != ENOENT) {
            LogMessage(eLogWarning, "Cannot remove the leftover of an unfinished copy: %s", path.c_str());
            all = false;
            return false;
        }
        LogInfo("Removed the leftover of an unfinished copy: %s", path.c_str());
        return true;
    });
    if (!swept || !all) {
        LOG_FAILED("CLocalDrive::RemoveUnfinishedCopies");
        return false;
    }
    return true;
}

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
    NoteChange();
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
    if (m_bVersioning && toVersionFolder && HasVersionFolder() && IsValidPath(rel)) {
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
    NoteChange();
    bool ok;
    if (r.leaf.empty()) {
        ok = localfs::RemoveContentsAt(r.parent.Get(), "/");
        if (ok && !keepFolder) {
            r.parent.Reset();
            m_keptRoot.Forget();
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
