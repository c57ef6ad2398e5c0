// The local-folder drive's version folder: keeping what a run replaces or
// deletes, and merging into what the folder already holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/Log.h"
#include "drives/BackupLayout.h"
#include "drives/LocalDrive.h"
#include "drives/LocalDriveInternal.h"
#include "drives/LocalFs.h"

using localfs::UniqueFd;
using namespace localdrive;

bool CLocalDrive::ReplaceKeepingOldVersion(std::string_view rel, const Resolved& r, const std::string& temp) {
    // temp is a named temporary beside r.leaf, already closed.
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

bool CLocalDrive::HasVersionFolder() {
    if (!m_strVersionFolder.empty()) return true;
    // The first versioned run has no version folder: what it replaces or
    // deletes has nothing to be kept from.
    if (!m_bNoVersionFolderLogged) {
        m_bNoVersionFolderLogged = true;
        LogInfo("No version folder in this run: replaced and deleted entries are not kept.");
    }
    return false;
}

namespace {

// One folder of a merge: the folder being emptied and the one it merges
// into, with who each is, to check the way back up.
struct MergeLevel {
    dev_t fromDev = 0, toDev = 0;
    ino_t fromIno = 0, toIno = 0;
    std::string name;   // in the parents
    std::string where;  // the folder's relative path, for log lines
    std::vector<std::string> names;
    size_t next = 0;
    bool all = true;
};

}  // namespace

bool CLocalDrive::MergeMove(int fromFolder, int toFolder, const std::string& name, const std::string& where) {
    // Level by level, holding two folders whatever the depth; the base
    // level holds the one entry to move.
    struct stat fromSt {}, toSt {};
    if (::fstat(fromFolder, &fromSt) != 0 || ::fstat(toFolder, &toSt) != 0) return false;
    UniqueFd from(::fcntl(fromFolder, F_DUPFD_CLOEXEC, 0)), to(::fcntl(toFolder, F_DUPFD_CLOEXEC, 0));
    if (!from || !to) return false;
    std::vector<MergeLevel> stack(1);
    stack[0].fromDev = fromSt.st_dev;
    stack[0].fromIno = fromSt.st_ino;
    stack[0].toDev = toSt.st_dev;
    stack[0].toIno = toSt.st_ino;
    stack[0].where = where;
    stack[0].names = {name};
    for (;;) {
        MergeLevel& top = stack.back();
        if (top.next < top.names.size()) {
            const std::string child = top.names[top.next++];
            struct stat there {}, here {};
            if (::fstatat(to.Get(), child.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT || ::renameat(from.Get(), child.c_str(), to.Get(), child.c_str()) != 0)
                    top.all = false;
                continue;
            }
            if (::fstatat(from.Get(), child.c_str(), &here, AT_SYMLINK_NOFOLLOW) != 0) {
                top.all = false;
                continue;
            }
            if (S_ISDIR(here.st_mode) && S_ISDIR(there.st_mode)) {
                MergeLevel below;
                below.name = child;
                below.where = Where(top.where, child);
                below.fromDev = here.st_dev;
                below.fromIno = here.st_ino;
                below.toDev = there.st_dev;
                below.toIno = there.st_ino;
                UniqueFd fromNext = localfs::OpenFolderAt(from.Get(), child, false);
                UniqueFd toNext = localfs::OpenFolderAt(to.Get(), child, false);
                if (!fromNext || !toNext || !localfs::ListNamesAt(fromNext.Get(), below.names)) {
                    top.all = false;
                    continue;
                }
                from = std::move(fromNext);
                to = std::move(toNext);
                stack.push_back(std::move(below));
                continue;
            }
            // The version folder keeps what it received first: the state
            // before this run. What this run wrote in between goes.
            LogInfo("The version folder already holds %s; the later copy is removed.",
                    Where(top.where, child).c_str());
            if (!localfs::RemoveEntryAt(from.Get(), child, top.where)) top.all = false;
            continue;
        }
        if (stack.size() == 1) return top.all;
        const MergeLevel& up = stack[stack.size() - 2];
        UniqueFd fromUp = localfs::OpenParentChecked(from.Get(), up.fromDev, up.fromIno);
        UniqueFd toUp = localfs::OpenParentChecked(to.Get(), up.toDev, up.toIno);
        if (!fromUp || !toUp) return false;
        const MergeLevel done = std::move(stack.back());
        stack.pop_back();
        from = std::move(fromUp);
        to = std::move(toUp);
        if (!done.all || ::unlinkat(from.Get(), done.name.c_str(), AT_REMOVEDIR) != 0) stack.back().all = false;
    }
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
    NoteChange();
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
    NoteChange();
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
                                                kIndexRecordMode, m_pTempRecord.get(), m_bNamedTempFiles,
                                                m_bFlushEachFile);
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
