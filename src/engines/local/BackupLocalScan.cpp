// The local backup engine's scan: every source walked side by side with its
// place in the backup, new and changed files queued, sync mode's removals,
// and the report of missing sources.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "core/FailureLine.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "drives/BackupLayout.h"
#include "drives/LocalFolderTraits.h"
#include "engines/core/LocalPathRules.h"
#include "engines/local/BackupLocal.h"
#include "engines/local/StoredListings.h"
#include "engines/threads/ThreadRegistry.h"
#include "engines/devices/DeviceNotificationMgr.h"
#include "platform/Format.h"
#include "platform/LongPath.h"
#include "platform/Text.h"

namespace {

// Only these mean a path is gone; any other failure leaves it there but
// out of reach.
bool IsGoneError(int error) { return error == ENOENT || error == ENOTDIR; }

constexpr int kNotifySourceMissing = 6;
constexpr int kHostContinue = 3;
constexpr int kHostSkip = 4;
constexpr int kMaxPasses = 4;
// How far ahead of the walk the stored folders of a folder's children are
// listed.
constexpr size_t kFoldersListedAhead = 16;

std::string JoinPath(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}


}  // namespace

std::string CBackupLocal::MissingSourceReport(const std::vector<std::vector<std::string>>& entries) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buffer);
    w.SetIndent(' ', 4);
    auto str = [&w](const std::string& s) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); };
    w.StartObject();
    w.Key("paths");
    w.StartArray();
    for (const auto& e : entries) {
        w.StartObject();
        w.Key("path");
        str(e.at(0));
        w.Key("status");
        str(e.at(1));
        if (e.at(1) == "device_missing") {
            w.Key("deviceName");
            str(e.size() > 2 ? e[2] : std::string());
        }
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return buffer.GetString();
}

namespace {

std::string SourceBaseName(const std::string& source) {
    std::string name = source == "/" ? std::string("rootfs") : GetFileNameFromPath(source);
    return name.empty() ? std::string("rootfs") : name;
}

}  // namespace

std::vector<std::string> CBackupLocal::NumberSourceNames(bool folds) const {
    const BACKUPPROFILE& p = *m_pBackupProfile;
    const size_t n = p.sourceItems.size();
    auto idOf = [&p](const std::string& source) {
        const auto id = p.itemIds.find(source);
        return id != p.itemIds.end() ? id->second : 0;
    };
    // The name each would take alone: in clear a name two sources share is
    // numbered ("-1" where the source has no number yet); encrypted names
    // are the plain names their stored entries record.
    std::vector<std::string> bases(n), natural(n);
    for (size_t i = 0; i < n; ++i) bases[i] = SourceBaseName(p.sourceItems[i]);
    for (size_t i = 0; i < n; ++i) {
        natural[i] = bases[i];
        if (p.encrypted) continue;
        if (std::count(bases.begin(), bases.end(), bases[i]) > 1) {
            const int32_t id = idOf(p.sourceItems[i]);
            natural[i] = StrFormat("%s-%d", bases[i].c_str(), id > 0 ? id : 1);
        }
    }
    auto key = [folds](const std::string& name) { return folds ? localfs::FoldedName(name) : name; };
    std::map<std::string, int> wanted;
    for (const std::string& name : natural) ++wanted[key(name)];
    // Names only one source wants stay with it; of the others the first in
    // the profile's order keeps its name, as earlier runs stored it, and the
    // next get the next free numbers.
    std::vector<std::string> names(n);
    std::set<std::string> taken;
    for (size_t i = 0; i < n; ++i)
        if (wanted[key(natural[i])] == 1 && taken.insert(key(natural[i])).second) names[i] = natural[i];
    for (size_t i = 0; i < n; ++i) {
        if (!names[i].empty()) continue;
        std::string name = natural[i];
        const int32_t id = idOf(p.sourceItems[i]);
        for (int32_t next = std::max(id, 1); taken.count(key(name)); ++next)
            name = StrFormat("%s-%d", bases[i].c_str(), next);
        taken.insert(key(name));
        names[i] = name;
    }
    return names;
}

bool CBackupLocal::PrepareSourceNames() {
    const BACKUPPROFILE& p = *m_pBackupProfile;
    const bool folds = m_destinationTraits.foldsCase;
    m_vecSourceNames = NumberSourceNames(folds && !p.encrypted);
    // Checked again as the destination compares names: two sources never
    // share a stored folder.
    std::map<std::string, std::string> seen;
    for (size_t i = 0; i < m_vecSourceNames.size(); ++i) {
        const std::string name = folds ? localfs::FoldedName(m_vecSourceNames[i]) : m_vecSourceNames[i];
        const auto [at, added] = seen.emplace(name, p.sourceItems[i]);
        if (!added) {
            LogMessage(eLogError, "[e] The sources %s and %s would share the stored folder %s", at->second.c_str(),
                       p.sourceItems[i].c_str(), m_vecSourceNames[i].c_str());
            return false;
        }
        if (m_vecSourceNames[i] != SourceBaseName(p.sourceItems[i]))
            LogInfo("[i] The source %s is stored as %s", p.sourceItems[i].c_str(), m_vecSourceNames[i].c_str());
    }
    return true;
}

std::string CBackupLocal::SourceStoredName(const std::string& source) const {
    const BACKUPPROFILE& p = *m_pBackupProfile;
    const auto at = std::find(p.sourceItems.begin(), p.sourceItems.end(), source);
    const size_t index = static_cast<size_t>(at - p.sourceItems.begin());
    if (at != p.sourceItems.end() && index < m_vecSourceNames.size()) return m_vecSourceNames[index];
    const std::vector<std::string> names = NumberSourceNames(false);
    return at != p.sourceItems.end() ? names[index] : SourceBaseName(source);
}

std::string CBackupLocal::SourceBackupName(const std::string& source, bool isFolder) const {
    const BACKUPPROFILE& p = *m_pBackupProfile;
    std::string name = SourceStoredName(source);
    if (!isFolder) name = StoredFileNameInClear(name, p.compressed, false);
    return "/" + name;
}

void CBackupLocal::WarnNamesTooLong() {
    if (m_vecNamesTooLong.empty()) return;
    std::string names;
    for (const std::string& name : m_vecNamesTooLong) names += (names.empty() ? "" : ", ") + name;
    LogMessage(eLogWarning,
               "Warning: %d file(s) cannot be stored compressed, their names with \".gz\" exceed %d bytes: %s",
               static_cast<int>(m_vecNamesTooLong.size()), static_cast<int>(NAME_MAX), names.c_str());
    m_vecNamesTooLong.clear();
}

bool CBackupLocal::ReindexBackup(const std::string* path) {
    struct WarnAtEnd {
        CBackupLocal& engine;
        ~WarnAtEnd() { engine.WarnNamesTooLong(); }
    } warnAtEnd{*this};
    m_vecNamesTooLong.clear();
    const BACKUPPROFILE& p = *m_pBackupProfile;
    // The stored folders the walk lists are listed ahead beside it, each on
    // a drive like the walk's own.
    std::unique_ptr<CStoredListings> listings;
    if (!Continuous() && (p.encrypted || p.syncMode)) {
        const bool versioning = m_LocalDrive.GetVersioning();
        const std::string versionFolder = m_LocalDrive.GetVersionFolder();
        listings = std::make_unique<CStoredListings>(
            ProcessingThreadCount(),
            [this, versioning, versionFolder](CLocalDrive& drive, const std::function<void()>& body) {
                CThreadRegistration registration(m_threads);
                if (ImpersonateUser() == 0 && InitLocalDrive(drive)) {
                    drive.SetVersioning(versioning);
                    drive.SetVersionFolder(versionFolder);
                    body();
                }
                platform::RevertToSelf();
            });
    }
    struct UseListings {
        CBackupLocal& engine;
        UseListings(CBackupLocal& e, CStoredListings* l) : engine(e) { engine.m_pStoredListings = l; }
        ~UseListings() { engine.m_pStoredListings = nullptr; }
    } useListings{*this, listings.get()};
    std::set<std::string> only;  // empty: every source
    if (path) only.insert(*path);
    int rootCounter = 1;
    for (int pass = 1; pass <= kMaxPasses; ++pass) {
        std::vector<std::vector<std::string>> missing;
        for (const std::string& source : p.sourceItems) {
            if (!only.empty() && !only.count(source)) continue;
            struct stat st {};
            // On an absent volume the mount point's folder is no source.
            // A source of any length: one beyond PATH_MAX is reached by parts.
            if (platform::StatPath(source, &st, true) == 0 && IsProfilePathAvailable(source)) {
                const std::string walked = WalkedSourcePath(source);
                if (DestinationHolds(walked)) {
                    // Backing it up would write the backup into itself.
                    if (m_sourcesInDestination.insert(source).second) {
                        LogMessage(eLogError, "[e] The source %s lies in the destination and is not backed up",
                                   source.c_str());
                        LogItem("Source lies in the destination", source, 4);
                        CCritSecLock lock(m_status.Lock());
                        ++m_status.Fields().iFilesErrors;
                    }
                    continue;
                }
                const std::string topLevel = p.completedItems.count(source) ? std::string() : source;
                if (!topLevel.empty()) RegisterTopLevelItem(topLevel);
                if (m_pendingPaths.Contains(source) && !path) continue;
                const bool isFolder = S_ISDIR(st.st_mode);
                std::string backup;
                if (p.encrypted) {
                    LocalItemList root;
                    if (!m_LocalDrive.ListDirectory("/", root)) {
                        LOG_FAILURE_LINE();
                        return false;
                    }
                    const std::string name = SourceStoredName(source);
                    std::string stored = AllocateLocalStoredName(name, isFolder, root, &rootCounter);
                    if (stored.empty()) {
                        LOG_FAILURE_LINE();
                        return false;
                    }
                    backup = "/" + stored;
                } else {
                    backup = SourceBackupName(source, isFolder);
                }
                LocalItemList root;
                if (m_LocalDrive.ListDirectory("/", root) && !root.empty()) {
                    CCritSecLock lock(m_status.Lock());
                    m_status.Fields().eProcessingStatus = eProcessingDestinationHasEntries;
                }
                int32_t count = 0;
                if (!SyncFolder(walked, backup, topLevel, nullptr, &count)) {
                    LOG_FAILURE_LINE();
                    return false;
                }
                if (!topLevel.empty()) AddTopLevelItems(topLevel, count);
            } else {
                missing.push_back(MissingSourceEntry(source));
            }
        }
        if (missing.empty() || m_bStop) return !m_bStop;
        if (pass == 3) LogInfo("[i] Source Missing retries reach out(3)");
        const std::string report = MissingSourceReport(missing);
        const std::u16string wide = platform::Utf8ToUtf16Lenient(report);
        const int answer = m_pServer ? m_pServer->SendBackupStatus(kNotifySourceMissing, p.uniqueId, wide) : 0;
        if (answer == kHostSkip) {
            LogInfo("[i] Skip missing sources");
            return true;
        }
        if (answer == kHostContinue) {
            LogInfo("[i] Continue after response for missing sources");
        } else {
            LogMessage(eLogError, "[e] Notification action incorrect for sourceMissing");
        }
        // The next pass walks only the sources that were missing.
        only.clear();
        for (const auto& e : missing) only.insert(e[0]);
    }
    return true;
}

bool CBackupLocal::PassesProfileRules(const std::string& path) {
    const BACKUPPROFILE& p = *m_pBackupProfile;
    const std::string named = NamedPathOf(path);
    for (const std::string* form : {&path, &named}) {
        if (std::find(p.excludes.begin(), p.excludes.end(), *form) != p.excludes.end()) return false;
        if (BACKUPPROFILE::IsInLocalDestination(*form, p)) return false;
    }
    return !BACKUPPROFILE::IsFilteredOut(path, p);
}

bool CBackupLocal::ShouldBackUpPath(const std::string& path) {
    return PassesProfileRules(path) && !DestinationHolds(path);
}

bool CBackupLocal::IsDestinationFolder(const std::string& path) const {
    if (!m_bDestinationKnown) return false;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == m_destinationDevice &&
           st.st_ino == m_destinationInode;
}

bool CBackupLocal::DestinationHolds(const std::string& path) const {
    if (!m_bDestinationKnown || path.empty() || path[0] != '/') return false;
    // Each folder on the way, as the system reaches it (links followed).
    for (std::string at = path;; at = GetParentPath(at)) {
        struct stat st {};
        if (platform::StatPath(at, &st, true) == 0 && st.st_dev == m_destinationDevice &&
            st.st_ino == m_destinationInode)
            return true;
        if (at.size() <= 1) return false;
    }
}

std::string CBackupLocal::WalkedSourcePath(const std::string& source) {
    {
        std::lock_guard<std::mutex> guard(m_linkedSourcesLock);
        for (const auto& [named, walked] : m_linkedSources)
            if (named == source) return walked;
    }
    struct stat st {};
    if (platform::StatPath(source, &st, false) != 0 || !S_ISLNK(st.st_mode)) return source;
    // The user chose this path: the folder it leads to now is what this
    // run backs up, under the source's own name. Links below it are not
    // followed.
    char resolved[PATH_MAX];
    if (!::realpath(source.c_str(), resolved) || ::stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) return source;
    LogInfo("[i] The source %s is a link; backing up the folder %s", source.c_str(), resolved);
    std::lock_guard<std::mutex> guard(m_linkedSourcesLock);
    m_linkedSources.emplace_back(source, resolved);
    return resolved;
}

std::string CBackupLocal::NamedPathOf(const std::string& path) const {
    std::lock_guard<std::mutex> guard(m_linkedSourcesLock);
    for (const auto& [named, walked] : m_linkedSources) {
        if (path == walked) return named;
        if (path.size() > walked.size() && path.compare(0, walked.size(), walked) == 0 &&
            (walked == "/" || path[walked.size()] == '/'))
            return JoinPath(named, path.substr(walked == "/" ? 1 : walked.size() + 1));
    }
    return path;
}

std::string CBackupLocal::RealFolderName(const std::string& local) const {
    const std::string named = NamedPathOf(local);
    const std::string name = GetFileNameFromPath(named);
    return name.empty() && named == "/" ? std::string("rootfs") : name;
}

void CBackupLocal::ClearFileInTheWay(const std::string& backup) {
    if (!CLocalDrive::IsValidPath(backup) || backup == "/") return;
    struct stat st {};
    if (platform::StatPath(m_LocalDrive.GetFullPath(backup), &st, false) == 0 && S_ISREG(st.st_mode))
        RemoveRemoteItem(m_LocalDrive, backup);
}

bool CBackupLocal::CreateEncryptedParentFolders(const std::string& backupFolder, const std::string& localFolder) {
    // The folders that are missing, nearest first, with their local folders.
    std::vector<std::pair<std::string, std::string>> missing;
    std::string backup = backupFolder, local = localFolder;
    while (backup.size() > 1 && local.size() > 1) {
        if (CLocalDrive::IsValidPath(backup) && PathExistsAs(m_LocalDrive.GetFullPath(backup), true)) break;
        missing.emplace_back(backup, local);
        backup = GetParentPath(backup);
        local = GetParentPath(local);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        ClearFileInTheWay(it->first);
        if (!m_LocalDrive.CreateDirectory(it->first, RealFolderName(it->second))) {
            LOG_FAILURE_LINE();
            return false;
        }
    }
    return true;
}

bool CBackupLocal::ListFolderPlainly(const std::string& folder, std::vector<LOCALDIRITEM>& list, int* entries) {
    list.clear();
    bool any = false;
    // The walk never follows a link, not even one put in a folder's place
    // since its parent was listed.
    DIR* dir = platform::OpenFolderListing(folder);
    if (!dir) return false;
    for (;;) {
        if (!WaitWhilePaused()) {
            ::closedir(dir);
            return false;
        }
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) {
            // A folder read only in part is not listed.
            const int error = errno;
            if (error == 0) break;
            ::closedir(dir);
            list.clear();
            errno = error;
            return false;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        any = true;
        const std::string child = JoinPath(folder, e->d_name);
        LOCALDIRITEM item;
        item.strName = e->d_name;
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone since the listing
            // There but unreadable: it keeps its name, so sync mode keeps
            // its copy; its sizes are unknown.
            if (e->d_type == DT_LNK) {
                LogItem("Reparse point skipped", child, 4);
                continue;
            }
            item.bDirectory = e->d_type == DT_DIR;
            if (!item.bDirectory) item.i64Size = item.iTime = -1;
            list.push_back(std::move(item));
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            LogItem("Reparse point skipped", child, 4);
            continue;
        }
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
            LogInfo("[i] Special file skipped %s", child.c_str());
            continue;
        }
        item.bDirectory = S_ISDIR(st.st_mode);
        if (!item.bDirectory) {
            item.i64Size = static_cast<int64_t>(st.st_size);
            item.iTime = static_cast<int32_t>(std::clamp<int64_t>(st.st_mtim.tv_sec, 10, 2147483637));
            item.iTimeNs = static_cast<int32_t>(st.st_mtim.tv_nsec);
        }
        list.push_back(std::move(item));
    }
    ::closedir(dir);
    if (entries) *entries = any ? 1 : 0;
    std::sort(list.begin(), list.end(),
              [](const LOCALDIRITEM& a, const LOCALDIRITEM& b) { return a.strName < b.strName; });
    return true;
}

bool CBackupLocal::EnumerateDirItems(const std::string& folder, std::vector<LOCALDIRITEM>& list, int* entries) {
    list.clear();
    if (!WaitWhilePaused()) return false;
    if (m_bUseSnapshots && m_fQMVSS_EnumerateDirectory) {
        if (m_fQMVSS_EnumerateDirectory(m_pVss, folder, &list)) return true;
        // A folder no listing can open is unreadable, and says nothing
        // about the snapshots; one the plain listing reads is listed plainly
        // from now on.
        if (!ListFolderPlainly(folder, list, entries)) return false;
        m_bUseSnapshots = false;
        return true;
    }
    return ListFolderPlainly(folder, list, entries);
}

bool CBackupLocal::SyncFolder(const std::string& local, const std::string& backup, const std::string& topLevel,
                              const LOCALDIRITEM* entry, int32_t* count, const LOCALITEM* storedCopy,
                              bool storedListed) {
    // A folder listed ahead whose listing this walk does not take.
    struct ForgetAtEnd {
        CStoredListings* listings;
        const std::string& backup;
        ~ForgetAtEnd() {
            if (listings) listings->Forget(backup);
        }
    } forgetAtEnd{entry ? nullptr : m_pStoredListings, backup};
    if (!WaitWhilePaused()) return false;
    const BACKUPPROFILE& p = *m_pBackupProfile;
    // The destination is left out wherever the walk meets it; a folder
    // above it was never entered.
    if (!PassesProfileRules(local) || (!entry && IsDestinationFolder(local))) {
        if (p.syncMode && CLocalDrive::IsValidPath(backup)) {
            LOCALITEM stored;
            if (m_LocalDrive.GetItemInfo(backup, stored) && !m_LocalDrive.Delete(backup, false, true))
                LogItem("Sync failed", backup, 4);
        }
        return true;
    }
    BACKUPITEM item;
    // The part of a second of the source's time; -1 until known.
    int64_t sourceNs = -1;
    if (entry && entry->i64Size >= 0 && entry->iTime >= 0) {
        // The listing has just read this file's attributes: no second look.
        sourceNs = entry->iTimeNs;
        item.rescan = m_bRescanning;
        item.directory = entry->bDirectory;
        item.size = entry->i64Size;
        item.modifyTime = entry->iTime;
        item.localPath = local;
    } else if (!SetItemQueueData(local, &item, entry)) {
        int error = errno;
        // The snapshot functions leave no reason behind: the path tells it.
        struct stat st {};
        if (m_bUseSnapshots) error = platform::StatPath(local, &st, false) == 0 ? EIO : errno;
        if (!IsGoneError(error)) return LeaveOutUnreachable(local, error);
        LogInfo("[i] File not exist %s", local.c_str());
        return true;
    }
    if (!entry) {
        // A path given by name (a source, a folder of the walk) is what it
        // names; listed entries are files or folders already.
        struct stat st {};
        if (platform::StatPath(local, &st, true) != 0) {
            if (!IsGoneError(errno)) return LeaveOutUnreachable(local, errno);
            LogInfo("[i] File not exist %s", local.c_str());
            return true;
        }
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return true;
        sourceNs = st.st_mtim.tv_nsec;
        item.directory = S_ISDIR(st.st_mode);
        if (item.directory) item.size = 0;
    }
    if (!item.directory) {
        if (!item.rescan) {
            {
                CCritSecLock lock(m_status.Lock());
                ++m_status.Fields().i64FilesInspected;
                ++m_status.Fields().i64FilesRemaining;
            }
            RefreshLogTotals();
        }
        int64_t storedSize = 0, storedTime = 0, storedNs = 0;
        // The folder's listing has just read the stored copy's size and time.
        if (storedCopy) {
            storedSize = storedCopy->filesize;
            storedTime = storedCopy->storedtime;
            storedNs = storedCopy->storedtimeNs;
        }
        struct stat stored {};
        // A folder listing without it has just shown it missing.
        if (!storedCopy && !storedListed && CLocalDrive::IsValidPath(backup) &&
            platform::StatPath(m_LocalDrive.GetFullPath(backup), &stored, true) == 0 && S_ISREG(stored.st_mode)) {
            storedSize = static_cast<int64_t>(stored.st_size);
            storedTime = FileTimeToUnixTime(platform::TimespecToFileTime(stored.st_mtim));
            storedNs = stored.st_mtim.tv_nsec;
        }
        if (storedCopy || S_ISREG(stored.st_mode)) {
            if (sourceNs < 0) {
                struct stat st {};
                sourceNs = platform::StatPath(local, &st, true) == 0 ? st.st_mtim.tv_nsec : 0;
            }
            const bool sameSize = p.compressed || p.encrypted || storedSize == item.size;
            // At the destination's own precision: a file saved again after
            // its copy, within the same second too where the destination
            // keeps its fractions, is a changed file.
            if (sameSize && m_destinationTraits.SameTime(item.modifyTime, sourceNs, storedTime, storedNs)) {
                if (!item.rescan) {
                    CCritSecLock lock(m_status.Lock());
                    ENGINESTATUS& f = m_status.Fields();
                    f.i64TotalSize += item.size;
                    f.i64TotalProgress += item.size;
                    --f.i64FilesRemaining;
                }
                return true;
            }
            // A versioned profile keeps the copy this one replaces.
            item.replacesCopy = true;
        }
        return QueueItem(item, local, backup, topLevel, count);
    }

    LocalItemList stored;
    bool listed = false;
    if (p.encrypted) {
        if (!ListStoredFolder(backup, stored)) {
            LOG_FAILURE_LINE();
            return false;
        }
        listed = true;
    }
    // The folder is listed once: the listing also tells whether its stored
    // folder is needed.
    std::vector<LOCALDIRITEM> children;
    int entries = -1;
    const bool enumerated = EnumerateDirItems(local, children, &entries);
    if (p.filters.empty() && !QueueItem(item, local, backup, topLevel, count, enumerated ? entries : -1))
        return false;
    if (!enumerated) {
        if (m_bStop) return false;
        // A folder that cannot be listed removes nothing from the backup.
        LogItem(GetSystemErrorMessage(errno), local, 4);
        return true;
    }
    if (p.syncMode) {
        if (!listed && !ListStoredFolder(backup, stored)) {
            LOG_FAILURE_LINE();
            LOG_FAILURE_LINE();
            return false;
        }
        listed = true;
        auto present = [&children](const LOCALITEM& e) {
            return std::any_of(children.begin(), children.end(), [&](const LOCALDIRITEM& c) {
                return c.strName == e.realname && c.bDirectory == e.directory;
            });
        };
        for (const LOCALITEM& e : stored) {
            if (present(e)) continue;
            // Only a named entry strictly inside the folder is removed.
            if (!IsSafeEntryName(e.name)) {
                LogMessage(eLogError, "[Sync]An entry of %s without a usable name is left alone", backup.c_str());
                continue;
            }
            RemoveRemoteItem(m_LocalDrive, JoinPath(backup, e.name));
        }
        // The names allocated below must not meet the removed entries.
        if (p.encrypted) stored.remove_if([&](const LOCALITEM& e) { return !present(e); });
    }
    // The stored files by stored name, for their sizes and times.
    std::unordered_map<std::string_view, const LOCALITEM*> storedFiles;
    if (listed) {
        storedFiles.reserve(stored.size());
        for (const LOCALITEM& e : stored)
            if (!e.directory) storedFiles.emplace(e.name, &e);
    }
    auto storedFile = [&storedFiles](const std::string& name) -> const LOCALITEM* {
        const auto found = storedFiles.find(name);
        return found == storedFiles.end() ? nullptr : found->second;
    };
    int folderCounter = 1, fileCounter = 1;
    // Each child's place in the backup, worked out before the first is
    // walked, so the stored folders coming next can be listed ahead.
    struct Place {
        std::string local, backup;
        std::string collidesWith;  // the name before it a case-folding destination takes for it
        const LOCALITEM* copy = nullptr;
        bool tooLong = false;  // the ".gz" ending makes its stored name too long
    };
    std::vector<Place> places(children.size());
    for (size_t i = 0; i < children.size(); ++i) {
        const LOCALDIRITEM& child = children[i];
        Place& place = places[i];
        place.local = JoinPath(local, child.strName);
        // A left-out child claims no name (its walk leaves it out); encrypted
        // names are allocated apart and claim nothing.
        if (!p.encrypted && PassesProfileRules(place.local)) {
            const std::string stored =
                child.bDirectory ? child.strName : StoredFileNameInClear(child.strName, p.compressed, false);
            if (!m_claims.Claim(JoinPath(backup, stored), place.local, &place.collidesWith)) continue;
            place.collidesWith.clear();
        }
        if (p.encrypted) {
            const std::string name = AllocateLocalStoredName(child.strName, child.bDirectory, stored,
                                                             child.bDirectory ? &folderCounter : &fileCounter);
            if (name.empty()) break;  // fails when the walk comes to it
            place.backup = JoinPath(backup, name);
            if (!child.bDirectory) place.copy = storedFile(name);
        } else {
            const std::string stored =
                child.bDirectory ? child.strName : StoredFileNameInClear(child.strName, p.compressed, false);
            place.backup = JoinPath(backup, stored);
            if (!child.bDirectory) place.copy = storedFile(stored);
            place.tooLong = !child.bDirectory && stored.size() > NAME_MAX && child.strName.size() <= NAME_MAX;
        }
    }
    // A case-folding destination may hold a copy under a name of other case
    // that the map above does not find.
    const bool listingIsWhole = listed && (p.encrypted || !m_destinationTraits.foldsCase);
    size_t ahead = 0;
    for (size_t i = 0; i < children.size(); ++i) {
        if (m_bStop) return false;
        const LOCALDIRITEM& child = children[i];
        const Place& place = places[i];
        if (!place.collidesWith.empty()) {
            LeaveOutCaseCollision(place.local, child.bDirectory, place.collidesWith);
            continue;
        }
        if (place.backup.empty()) {
            LOG_FAILURE_LINE();
            return false;
        }
        if (m_pStoredListings) {
            for (ahead = std::max(ahead, i); ahead < children.size() && ahead < i + kFoldersListedAhead; ++ahead)
                if (children[ahead].bDirectory && !places[ahead].backup.empty())
                    m_pStoredListings->Ahead(places[ahead].backup);
        }
        // The ".gz" ending is the stored form; a name it makes too long
        // fails its copy (counted there) and is named once per scan.
        if (place.tooLong) m_vecNamesTooLong.push_back(place.local);
        if (!SyncFolder(place.local, place.backup, topLevel, child.bDirectory ? nullptr : &child, count, place.copy,
                        listingIsWhole))
            return false;
    }
    return true;
}

bool CBackupLocal::ListStoredFolder(const std::string& backup, LocalItemList& items) {
    return m_pStoredListings ? m_pStoredListings->List(m_LocalDrive, backup, items)
                             : m_LocalDrive.ListDirectory(backup, items);
}

void CBackupLocal::LeaveOutCaseCollision(const std::string& local, bool folder, const std::string& first) {
    const std::string reason =
        StrFormat("Not backed up, the destination does not tell %s apart from %s", local.c_str(), first.c_str());
    LogMessage(eLogWarning, "%s", reason.c_str());
    // A folder's files are each one left out.
    std::vector<std::string> files;
    if (folder) {
        namespace fs = std::filesystem;
        std::error_code error;
        for (fs::recursive_directory_iterator it(local, fs::directory_options::skip_permission_denied, error), end;
             !error && it != end; it.increment(error)) {
            if (it->is_regular_file(error) && !it->is_symlink(error) && PassesProfileRules(it->path().string()))
                files.push_back(it->path().string());
        }
    } else {
        files.push_back(local);
    }
    {
        CCritSecLock lock(m_status.Lock());
        m_status.Fields().iFilesErrors += static_cast<int32_t>(files.size());
    }
    for (const std::string& file : files) LogItem(reason, file, 11);
}

bool CBackupLocal::IsLeftOutPath(const std::string& localPath) { return !PassesProfileRules(localPath); }

void CBackupLocal::LeaveOutClaimedName(const std::string& localPath, bool folder, const std::string& holder) {
    LeaveOutCaseCollision(localPath, folder, holder);
}

bool CBackupLocal::LeaveOutUnreachable(const std::string& local, int error) {
    LogMessage(eLogWarning, "Not backed up, %s: %s", std::strerror(error), local.c_str());
    {
        CCritSecLock lock(m_status.Lock());
        ++m_status.Fields().iFilesErrors;
    }
    LogItem(std::strerror(error), local, 11);
    return true;
}

bool CBackupLocal::QueueItem(BACKUPITEM& item, const std::string& local, const std::string& backup,
                             const std::string& topLevel, int32_t* count, int folderEntries) {
    // A folder just listed is there.
    if (!(item.directory && folderEntries >= 0) && !PathExists(local)) {
        struct stat st {};
        const int error = platform::StatPath(local, &st, false) == 0 ? 0 : errno;
        if (error != 0 && !IsGoneError(error)) return LeaveOutUnreachable(local, error);
        LogInfo("[i] File not exist %s", local.c_str());
        return true;
    }
    const BACKUPPROFILE& p = *m_pBackupProfile;
    if (item.directory) {
        ClearFileInTheWay(backup);
        if (p.encrypted && !(CLocalDrive::IsValidPath(backup) && PathExistsAs(m_LocalDrive.GetFullPath(backup), true))) {
            if (!m_LocalDrive.CreateDirectory(backup, RealFolderName(local))) {
                LOG_FAILURE_LINE();
                return false;
            }
        }
        const int fd =
            folderEntries >= 0 ? -1 : platform::OpenPath(local, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
        DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
        if (fd >= 0 && !dir) ::close(fd);
        bool empty = folderEntries != 1;
        if (dir) {
            while (dirent* e = ::readdir(dir)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                    empty = false;
                    break;
                }
            }
            ::closedir(dir);
        }
        if (!empty && !p.encrypted && !m_LocalDrive.CreateFolder(backup)) {
            LOG_FAILURE_LINE();
            return false;
        }
        return true;
    }
    // With filters no folder is made before a file inside it is queued: an
    // encrypted backup makes them now, each with its name record.
    if (!p.filters.empty() && p.encrypted &&
        !CreateEncryptedParentFolders(GetParentPath(backup), GetParentPath(local)))
        return false;
    if (!item.rescan) {
        CCritSecLock lock(m_status.Lock());
        m_status.Fields().i64TotalSize += item.size;
    }
    item.action = eActionUploadFile;
    item.remotePath = backup;
    item.localPath = local;
    item.removalSize = item.size;
    if (!topLevel.empty()) {
        item.topLevelItem = topLevel;
        if (count) ++*count;
    }
    if (!m_queue.AddItem(item)) return false;
    m_workGate.Queued(m_queue, item.size);
    return true;
}

void CBackupLocal::RemoveRemoteItem(CLocalDrive& drive, const std::string& backup) {
    if (drive.Delete(backup, false, true)) {
        LogItem("", backup, 3);
    } else {
        LogItem("Sync failed", backup, 4);
    }
}

bool CBackupLocal::ClearBlockingItem(CLocalDrive& drive, const std::string& backup) {
    // Only a copy that failed at its place in the tree, because something
    // stood there, clears anything; a source that cannot be read or a full
    // disk never costs the file's stored copy.
    const int error = drive.GetLastPlaceError();
    if (error != ENOTDIR && error != EISDIR && error != EEXIST) return false;
    LOCALITEM entry;
    // A folder where the file goes.
    if (drive.GetItemInfo(backup, entry) && entry.directory) {
        RemoveRemoteItem(drive, backup);
        return true;
    }
    // A file where one of its parent folders goes; the path itself is the
    // file's own copy and is never in its way.
    for (std::string at = GetParentPath(backup); at.size() > 1; at = GetParentPath(at)) {
        if (drive.GetItemInfo(at, entry) && !entry.directory) {
            RemoveRemoteItem(drive, at);
            return true;
        }
    }
    return false;
}
