// The backup folder's attribute check, the version folders and the three
// change-path slots of the local backup engine.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/EngineTempFile.h"
#include "platform/LongPath.h"
#include "platform/Time.h"
#include "core/FailureLine.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "drives/BackupAttr.h"
#include "drives/BackupLayout.h"
#include "engines/local/BackupLocal.h"
#include "engines/local/VersionFolder.h"
#include "engines/devices/DeviceNotificationMgr.h"
#include "platform/Format.h"
#include "platform/Token.h"

namespace {

constexpr int32_t kStatusInfo = 10;
constexpr int32_t kFctDeleted = eFCTDeleted;
constexpr int32_t kFctRenamed = eFCTRenamed;

bool FolderIsEmpty(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    bool empty = true;
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

}  // namespace

void CBackupLocal::LookAtDestination() {
    struct ClaimsAfter {
        CBackupLocal& engine;
        ~ClaimsAfter() {
            // Encrypted names are allocated apart; a claim passes on once
            // its source path is gone.
            engine.m_claims.Reset(engine.m_destinationTraits.foldsCase && !engine.m_pBackupProfile->encrypted,
                                  [](const std::string& path) {
                                      struct stat st {};
                                      return ::lstat(path.c_str(), &st) == 0;
                                  });
        }
    } claimsAfter{*this};
    if (!localfs::LookAtFolder(m_strBackupFolder, m_pTempRecord.get(), m_destinationTraits)) {
        // Unknown: names are told apart as on a case-folding disk, and times
        // compared with the slack of the coarsest.
        m_destinationTraits.foldsCase = true;
        LogMessage(eLogWarning, "Cannot look at how %s keeps names and times: %s", m_strBackupFolder.c_str(),
                   std::strerror(errno));
        return;
    }
    if (!m_destinationTraits.keepsTimes)
        LogMessage(eLogWarning,
                   "The destination %s does not keep the times of files: every run copies every file again",
                   m_strBackupFolder.c_str());
    if (m_destinationTraits.foldsCase)
        LogInfo("[i] The destination %s does not tell names apart by case", m_strBackupFolder.c_str());
}

bool CBackupLocal::CheckDestinationAttributes(CLocalDrive& drive) {
    const BACKUPPROFILE& p = *m_pBackupProfile;
    const uint32_t wanted = (p.compressed ? eBackupAttrCompressed : 0u) | (p.encrypted ? eBackupAttrEncrypted : 0u) |
                            (p.versioned ? eBackupAttrVersioned : 0u);
    uint32_t stored = eBackupAttrMissing;
    int read = kBackupAttrUnreadable;
    {
        // The word passes through the library's own temporary folder.
        platform::CScopedSelfIdentity self;
        read = ReadLocalBackupAttr("/", stored, drive);
    }
    if (read != kBackupAttrOk) {
        LOG_FAILURE_LINE();
        return false;
    }
    bool wrongKey = false;
    if ((stored & eBackupAttrEncrypted) && (wanted & eBackupAttrEncrypted)) {
        LocalItemList items;
        if (!drive.ListDirectory("/", items) && drive.GetLastDriveError() == eLocalDriveWrongKey) wrongKey = true;
    }
    if (stored == wanted && !wrongKey) return true;

    if (stored == eBackupAttrMissing) {
        if (!FolderIsEmpty(m_strBackupFolder)) {
            // Content this system did not write: kept aside, never deleted.
            const std::string aside =
                StrFormat("%s.%lld.orphaned", m_strBackupFolder.c_str(), static_cast<long long>(Now()));
            if (::rename(m_strBackupFolder.c_str(), aside.c_str()) != 0 ||
                !CreateDirectoryTree(m_strBackupFolder, false)) {
                LOG_FAILURE_LINE();
                return false;
            }
            LogMessage(eLogWarning, "Backup folder without backup.attr moved to %s", aside.c_str());
            LogItem("Backup folder moved aside", aside, kStatusInfo);
        }
    } else {
        LogMessage(eLogWarning, "Backup folder %s reset: its settings (0x%x) differ from the profile's (0x%x)%s",
                   m_strBackupFolder.c_str(), stored, wanted, wrongKey ? ", wrong key" : "");
        LogItem("Backup folder reset", m_strBackupFolder, kStatusInfo);
        if (!drive.RemoveTree("/", true) && !FolderIsEmpty(m_strBackupFolder)) {
            LOG_FAILURE_LINE();
            return false;
        }
    }
    bool written = false;
    {
        platform::CScopedSelfIdentity self;
        written = WriteLocalBackupAttr(wanted, drive);
    }
    if (!written) {
        LOG_FAILURE_LINE();
        return false;
    }
    return true;
}

bool CBackupLocal::PrepareVersioning(CLocalDrive& drive) {
    if (!m_pBackupProfile->versioned) return true;
    if (PathExistsAs(drive.GetFullPath("/current"), true)) {
        if (!ReadBackupVersion(drive) || !CreateVersionFolder(drive)) return false;
    } else if (!drive.CreateDirectory("/current", "current")) {
        LOG_FAILURE_LINE();
        return false;
    } else if ((m_dwFlags & eEngineFlagContinuous) && !CreateVersionFolder(drive)) {
        // A continuous run replaces copies from its first day on.
        return false;
    }
    drive.SetVersioning(true);
    drive.SetVersionFolder(m_strVersionFolder);
    return true;
}

bool CBackupLocal::CreateVersionFolder(CLocalDrive& drive) {
    const time_t now = Now();
    const std::string date = VersionFolderDate(now);
    if (date.empty()) {
        LogMessage(eLogError, "[e] Localtime32_s error %d", errno);
        return false;
    }
    for (int n = 1;; ++n) {
        if (n > 2048) return false;
        m_strVersionFolder = n == 1 ? date : StrFormat("%s.%d", date.c_str(), n);
        const std::string rel = "/" + m_strVersionFolder;
        if (CLocalDrive::IsValidPath(rel) && PathExists(drive.GetFullPath(rel))) continue;
        break;
    }
    const std::string rel = "/" + m_strVersionFolder;
    if (!drive.CreateDirectory(rel, m_strVersionFolder)) {
        LOG_FAILURE_LINE();
        m_strVersionFolder.clear();
        return false;
    }
    if (WriteBackupVersion(static_cast<uint32_t>(now), drive)) return true;
    drive.RemoveTree(rel, false);
    m_strVersionFolder.clear();
    return false;
}

bool CBackupLocal::WriteBackupVersion(uint32_t time, CLocalDrive& drive) {
    // The record passes through the engine's own temporary folder, as the
    // engine: the host's TMPDIR may be no place the user can write.
    platform::CScopedSelfIdentity self;
    CEngineTempFile temp("Version", "backup", ".version");
    const std::string bytes = EncodeVersionRecord(time);
    if (!temp.IsOpen() || !temp.Write(bytes.data(), bytes.size())) {
        LogMessage(eLogError, "Cannot make the version record of %s: %s", m_strVersionFolder.c_str(),
                   std::strerror(errno));
        return false;
    }
    return drive.PutFile("/" + m_strVersionFolder + "/backup.version", temp.Path(), false, false);
}

bool CBackupLocal::ReadVersionRecord(CLocalDrive& drive, const std::string& folder, uint32_t& created) {
    platform::CScopedSelfIdentity self;
    CEngineTempFile temp("Version", "backup", ".version");
    if (!temp.IsOpen()) {
        LogMessage(eLogWarning, "Cannot read the version record of %s: %s", folder.c_str(), std::strerror(errno));
        return false;
    }
    return drive.GetFile(folder + "/backup.version", temp.Path()) && ReadVersionFile(temp.Path(), created);
}

bool CBackupLocal::ReadBackupVersion(CLocalDrive& drive) {
    LocalItemList items;
    if (!drive.ListDirectory("/", items)) {
        LOG_FAILURE_LINE();
        return false;
    }
    const time_t now = Now();
    for (const LOCALITEM& entry : items) {
        // Only a version folder holds a record of the engine's; any other
        // (the backed-up tree in "current" above all) holds the user's files,
        // which may carry that name.
        if (!entry.directory || entry.name == kCurrentFolderName || !IsVersionFolderName(entry.name)) continue;
        const std::string rel = "/" + entry.name;
        if (!CLocalDrive::IsValidPath(rel)) continue;
        uint32_t created = 0;
        if (!ReadVersionRecord(drive, rel, created)) continue;
        const int64_t age = static_cast<int64_t>(now) - static_cast<int64_t>(created);
        if (static_cast<int64_t>(m_pBackupProfile->maxDays) * 86400 < age) drive.RemoveTree(rel, false);
    }
    return true;
}

// --- the change-path slots ---

bool CBackupLocal::BuildRemotePath(void* drivePtr, const std::string& localPath, std::string& remotePath,
                                   int32_t changeType, bool, bool addCompressionSuffix) {
    auto* drive = static_cast<CLocalDrive*>(drivePtr);
    if (localPath.empty() || !drive) {
        LOG_FAILURE_LINE();
        return false;
    }
    const BACKUPPROFILE& p = *m_pBackupProfile;
    for (const std::string& source : p.sourceItems) {
        if (!IsProfilePathAvailable(source)) continue;
        const bool isFolder = PathExistsAs(source, true);
        const std::string name = SourceBackupName(source, isFolder);
        std::string rest;
        if (localPath == source) {
            rest = name;
        } else if (localPath.size() > source.size() && localPath.compare(0, source.size(), source) == 0 &&
                   localPath[source.size()] == '/') {
            rest = name + localPath.substr(source.size());
        } else {
            continue;
        }
        if (p.encrypted) {
            // Rebuilt component by component from the stored names; the
            // folders on the way are made (with their name records) as the
            // local side has them.
            std::vector<std::string> components{SourceStoredName(source)};
            for (size_t at = source.size() + 1; localPath != source && at <= localPath.size();) {
                const size_t end = std::min(localPath.find('/', at), localPath.size());
                if (end > at) components.push_back(localPath.substr(at, end - at));
                at = end + 1;
            }
            std::string built = "/";
            std::string local = source;
            for (size_t i = 0; i < components.size(); ++i) {
                if (i > 0) local += "/" + components[i];
                const bool localFolder = PathExistsAs(local, true);
                std::string path;
                if (!BuildEncryptedComponent(*drive, built, components[i], changeType, localFolder, path)) {
                    LOG_FAILURE_LINE();
                    return false;
                }
                const bool last = i + 1 == components.size();
                if (localFolder && (!last || changeType != kFctDeleted) &&
                    !PathExistsAs(drive->GetFullPath(path), true) && !drive->CreateDirectory(path, components[i])) {
                    LOG_FAILURE_LINE();
                    return false;
                }
                built = path;
            }
            remotePath = built;
            return true;
        }
        // A renamed file keeps its stored form: compressed, it stays ".gz"
        // (its old name's form is found by the look-up of the change).
        if ((addCompressionSuffix || changeType == kFctRenamed) && p.compressed && PathExistsAs(localPath, false) &&
            localPath != source)
            rest += ".gz";
        remotePath = rest;
        return true;
    }
    return false;
}

bool CBackupLocal::BuildEncryptedComponent(CLocalDrive& drive, const std::string& parent, const std::string& name,
                                           int32_t, bool directory, std::string& path) {
    LocalItemList listing;
    if (!drive.ListDirectory(parent, listing)) return false;
    int counter = 1;
    bool found = false;
    auto join = [&parent](const std::string& stored) { return parent == "/" ? "/" + stored : parent + "/" + stored; };
    std::string stored = AllocateLocalStoredName(name, directory, listing, &counter, &found);
    // A name handed out for a copy not yet written is not handed out again.
    while (!stored.empty() && !found && IsIncompletePath(join(stored)))
        stored = AllocateLocalStoredName(name, directory, listing, &counter, &found);
    if (stored.empty()) return false;
    path = join(stored);
    if (!found) m_lstIncompletePaths.push_back(path);
    return true;
}

bool CBackupLocal::IsPathForProcessing(void* drivePtr, BACKUPITEM* item, std::string& remotePath, int32_t changeType,
                                       bool directory) {
    auto* drive = static_cast<CLocalDrive*>(drivePtr);
    if (!drive || !item || !ShouldBackUpPath(item->localPath)) return false;
    const BACKUPPROFILE& p = *m_pBackupProfile;
    if (directory && changeType != kFctDeleted) {
        item->directory = true;
        item->remotePath = remotePath;
        return true;
    }
    if (!directory && changeType != kFctDeleted && changeType != kFctRenamed) {
        item->remotePath = remotePath;
        item->rescan = m_bRescanning;
        struct stat stored {};
        if (!CLocalDrive::IsValidPath(remotePath) ||
            platform::StatPath(drive->GetFullPath(remotePath), &stored, true) != 0 || S_ISDIR(stored.st_mode)) {
            item->replacesCopy = false;
            return true;
        }
        item->replacesCopy = true;
        struct stat source {};
        if (platform::StatPath(item->localPath, &source, true) != 0 || S_ISDIR(source.st_mode)) {
            LOG_FAILURE_LINE();
            return false;
        }
        item->removalSize = static_cast<int64_t>(source.st_size);
        const auto seconds = [](const struct stat& st) {
            return FileTimeToUnixTime(platform::TimespecToFileTime(st.st_mtim));
        };
        // At the destination's own precision, as the scan compares.
        return !(source.st_size == stored.st_size &&
                 m_destinationTraits.SameTime(seconds(source), source.st_mtim.tv_nsec, seconds(stored),
                                              stored.st_mtim.tv_nsec));
    }
    LOCALITEM entry;
    std::string found = remotePath;
    bool have = false;
    if (p.compressed && !p.encrypted && drive->GetItemInfo(remotePath + ".gz", entry)) {
        found = remotePath + ".gz";
        have = true;
    }
    if (!have) have = drive->GetItemInfo(remotePath, entry);
    if (!have) return drive->GetLastDriveError() == eLocalDriveNotFound && changeType == kFctRenamed;
    item->directory = entry.directory;
    // The form found is the one the work item acts on.
    item->remotePath = found;
    remotePath = found;
    item->removalSize = entry.filesize;
    item->rescan = m_bRescanning;
    item->replacesCopy = true;
    return true;
}

bool CBackupLocal::VerifyRemotePath(void* drivePtr, const std::string& remotePath) {
    auto* drive = static_cast<CLocalDrive*>(drivePtr);
    LOCALITEM entry;
    return drive && drive->GetItemInfo(remotePath, entry);
}
