// Remote paths of an online backup: the remote root from its template, the
// move of an earlier root, and the remote path of a local path that a
// file-system change names, with stored names where names are encrypted.
#include <cstdlib>

#include "core/FailureLine.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "drives/BackupLayout.h"
#include "drives/GenericDrive.h"
#include "engines/online/BackupOnline.h"
#include "engines/online/OnlineRules.h"
#include "engines/devices/DeviceNotificationMgr.h"
#include "platform/Format.h"
#include "platform/Token.h"
#include "records/Identity.h"
#include "records/ProfileStore.h"

namespace {

constexpr size_t kMaxUserNameLength = 256;

// The user the calling thread works as (its borrowed identity, if any).
std::string CurrentUserName() {
    const auto token = platform::CurrentImpersonation();
    const uid_t uid = token ? token->uid : ::geteuid();
    std::string name;
    if (!platform::LookUpUser(uid, &name, nullptr) || name.size() > kMaxUserNameLength) return {};
    return name;
}

bool IsFolder(const std::string& path) { return PathExistsAs(path, true); }

}  // namespace

void CBackupOnline::UpdateFriendlyNames(std::string& root) {
    m_strDeviceId = m_pfnDeviceId ? m_pfnDeviceId() : std::string();
    if (m_strDeviceId.empty()) return;
    ReplacePlaceholder(root, "$DeviceName", m_strDeviceId);
    m_strDeviceName = GetDeviceFriendlyName();
    if (m_strUserId.empty()) m_strUserId = GetCurrentUserId();
    if (m_strUserId.empty()) return;
    ReplacePlaceholder(root, "$UserName", m_strUserId);
    if (m_strUserName.empty()) m_strUserName = CurrentUserName();
    const std::string safe = m_pBackupProfile ? MakeSafeFolderName(*m_pBackupProfile) : std::string();
    if (safe.empty()) return;
    ReplacePlaceholder(root, "$ProfileName", safe);
}

bool CBackupOnline::CheckDestination(const std::string& root, CGenericDrive* drive) {
    if (!drive || !m_pBackupProfile) {
        LOG_FAILURE_LINE();
        return false;
    }
    // Everything the run writes or deletes lies below the root.
    if (!IsUsableRemoteRoot(root)) {
        LogMessage(eLogError, "The remote folder %s cannot hold a backup.", root.c_str());
        return false;
    }
    const std::string previous = m_pBackupProfile->lastOnlinePath;
    if (!EqualsNoCase(root, previous)) {
        bool present = false;
        DRIVEITEM item;
        if (!drive->GetItemInfo(root, 0, item, false, false)) {
            if (drive->m_nLastError != eDriveNotFound) {
                LOG_FAILURE_LINE();
                return false;
            }
        } else {
            // An empty folder gives way to the earlier root; one with
            // content stays as it is.
            bool empty = false;
            if (!drive->IsDirectoryEmpty(root, empty, true)) {
                LOG_FAILURE_LINE();
                return false;
            }
            if (empty) {
                if (!drive->DeleteDirectory(root, 0)) {
                    LOG_FAILURE_LINE();
                    return false;
                }
            } else {
                present = true;
            }
        }
        if (!present && !previous.empty() && previous != "/" && IsUsableRemoteRoot(previous) &&
            !IsSubPath(previous, root)) {
            DRIVEITEM old;
            if (drive->GetItemInfo(previous, 0, old, false, false)) {
                if (!drive->MoveFile(previous, root)) {
                    LOG_FAILURE_LINE();
                    return false;
                }
            } else if (drive->m_nLastError != eDriveNotFound) {
                LOG_FAILURE_LINE();
                return false;
            }
        }
    }
    if (root != previous) {
        CCritSecLock lock(m_csProfileFile);
        BACKUPPROFILE::Update(m_strProfilePath, true, [&](BACKUPPROFILE& copy) { copy.lastOnlinePath = root; });
    }
    return true;
}

bool CBackupOnline::IdentifyLocalFromSourcePath(const std::string& localPath, std::string& relative,
                                                int32_t& index) {
    relative.clear();
    index = 0;
    if (!m_pBackupProfile) return false;
    size_t bestEnd = 0;
    int32_t best = -1;
    const std::vector<std::string>& sources = m_pBackupProfile->sourceItems;
    for (size_t i = 0; i < sources.size(); ++i) {
        const std::string source = RemoveTrailingBackslash(sources[i]);
        if (m_pDeviceMgr && !m_pDeviceMgr->IsPathAvailable(source)) {
            LogInfo("Device manager says a path is unavailable.");
            continue;
        }
        // The path is the source or lies inside it.
        const bool inside = localPath == source ||
                            (localPath.size() > source.size() && localPath.compare(0, source.size(), source) == 0 &&
                             (source == "/" || localPath[source.size()] == '/'));
        if (!inside) {
            LogInfo("Could not find filename.");
            continue;
        }
        const std::string parent = GetParentPath(source);
        const size_t end = parent.size();
        if (end > bestEnd) {
            bestEnd = end;
            best = static_cast<int32_t>(i);
        }
    }
    if (bestEnd == 0 || best < 0) return false;
    const std::string source = RemoveTrailingBackslash(sources[static_cast<size_t>(best)]);
    const std::string below = localPath.substr(source.size());
    const std::string name = SourceEntryName(sources[static_cast<size_t>(best)], IsFolder(source), *m_pBackupProfile);
    relative = "/" + name + below;
    index = best;
    return true;
}

bool CBackupOnline::BuildRemotePath(void* driveArg, const std::string& localPath, std::string& remotePath,
                                    int32_t changeType, bool directory, bool addCompressionSuffix) {
    auto* drive = static_cast<CGenericDrive*>(driveArg);
    if (localPath.empty() || !m_pBackupProfile) {
        LOG_FAILURE_LINE();
        return false;
    }
    remotePath = m_strBackupRoot;
    std::string relative;
    int32_t index = 0;
    if (!IdentifyLocalFromSourcePath(localPath, relative, index)) {
        LOG_FAILURE_LINE();
        return false;
    }
    if (relative.empty()) {
        LOG_FAILURE_LINE();
        return false;
    }
    const std::string source = RemoveTrailingBackslash(m_pBackupProfile->sourceItems[static_cast<size_t>(index)]);
    std::string folder = GetParentPath(source);
    std::vector<std::string> parts;
    SplitString(relative, "/", parts);
    const bool encryptNames = m_pBackupProfile->encrypted && !m_pBackupProfile->unencryptedFileNames;
    bool first = true;
    std::string candidate;
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        if (!encryptNames) {
            remotePath += "/" + part;
            first = false;
            continue;
        }
        // The first part is the source's entry name; on disk it is the source.
        candidate = first ? source : candidate + "/" + part;
        first = false;
        const bool last = candidate == localPath;
        bool isFolder = last ? directory : IsFolder(candidate);
        if (!BuildRemoteEncryptedPath(drive, folder, remotePath, part, changeType, isFolder, last,
                                      GetFileNameFromPath(candidate))) {
            LOG_FAILURE_LINE();
            return false;
        }
        folder = candidate;
    }
    if (first) {
        LOG_FAILURE_LINE();
        return false;
    }
    if (!m_pBackupProfile->encrypted && addCompressionSuffix && m_pBackupProfile->compressed && !directory)
        remotePath += kCompressedEnding;
    return true;
}

bool CBackupOnline::BuildRemoteEncryptedPath(CGenericDrive* drive, const std::string& localFolder,
                                             std::string& remoteFolder, const std::string& name, int32_t changeType,
                                             bool& isDirectory, bool isLast, const std::string& localName) {
    DriveItemList listing;
    if (!ListRemotePath(remoteFolder, listing, drive)) {
        LOG_FAILURE_LINE();
        return false;
    }
    if (isLast && changeType == eFCTDeleted) {
        const std::string incomplete = name + std::string(kIncompleteEnding);
        const DRIVEITEM* match = nullptr;
        for (const DRIVEITEM& entry : listing) {
            if (entry.realname == name || entry.realname == incomplete) {
                match = &entry;
                break;
            }
        }
        if (!match) return false;
        isDirectory = match->directory;
    }
    int counter = 1;
    bool found = false;
    std::string stored = AllocateStoredName(name, isDirectory, listing, &counter, &found);
    if (stored.empty()) {
        LOG_FAILURE_LINE();
        return false;
    }
    if (EndsWithNoCase(stored, kIncompleteEnding)) stored.resize(stored.size() - kIncompleteEnding.size());
    if (!found) {
        // A name handed out earlier in the run for an entry that is not
        // listed yet is not handed out twice.
        for (;;) {
            const std::string path = remoteFolder + "/" + stored;
            if (!IsIncompletePath(path)) {
                m_lstIncompletePaths.push_back(path);
                break;
            }
            stored = AllocateStoredName(name, isDirectory, listing, &counter, nullptr);
            if (stored.empty()) {
                LOG_FAILURE_LINE();
                return false;
            }
        }
    }
    remoteFolder += "/" + stored;
    if (isDirectory && drive) {
        DRIVEITEM item;
        if (!drive->GetItemInfo(remoteFolder, 0, item, true, false) && drive->m_nLastError == eDriveNotFound) {
            BACKUPITEM create;
            create.localPath = localFolder + "/" + localName;
            create.remotePath = remoteFolder;
            create.action = eActionCreateEncryptedDirectory;
            create.directory = true;
            create.fromChange = true;
            InvalidateCacheParentPath(remoteFolder);
            if (changeType == eFCTRenamed) InvalidateCachePath(&create);
            if (!drive->CreateDirectory(remoteFolder, name)) {
                LOG_FAILURE_LINE();
                return false;
            }
        }
        MarkShellStatusNormal(true);
    }
    return true;
}

bool CBackupOnline::IsPathForProcessing(void* driveArg, BACKUPITEM* item, std::string& remotePath,
                                        int32_t changeType, bool directory) {
    auto* drive = static_cast<CGenericDrive*>(driveArg);
    if (!item || !m_pBackupProfile || !drive) return false;
    const BACKUPPROFILE& p = *m_pBackupProfile;
    for (const std::string& exclude : p.excludes)
        if (item->localPath == exclude) return false;
    if (BACKUPPROFILE::IsFilteredOut(item->localPath, p)) return false;

    const auto fill = [&](const DRIVEITEM& entry, const std::string& remote) {
        item->directory = entry.directory;
        item->remotePath = remote;
        item->removalSize = entry.filesize;
        item->rescan = m_bRescanning;
        item->replacesCopy = true;
    };
    if (directory && changeType != eFCTDeleted) {
        item->directory = true;
        item->remotePath = remotePath;
        return true;
    }
    if (!directory && changeType != eFCTDeleted && changeType != eFCTRenamed) {
        int64_t size = 0;
        int64_t time = 0;
        if (!GetFileSizeAndTime(item->localPath, size, time)) return false;
        DRIVEITEM entry;
        if (!drive->GetItemInfo(remotePath, 2, entry, false, false)) return true;
        MarkShellStatusNormal(true);
        fill(entry, remotePath);
        if (entry.filesize != size) return true;
        // The services keep a copy's time in whole seconds: only a copy of a
        // later second than the file's time holds it for sure (a file saved
        // again within the second of its copy is a change).
        const int64_t local = GetFileModifiedTime(item->localPath);
        return !(entry.modifytime > local && entry.modifytime <= local + 2);
    }
    DRIVEITEM entry;
    if (p.compressed && !p.encrypted) {
        const std::string zipped = remotePath + std::string(kCompressedEnding);
        if (drive->GetItemInfo(zipped, 0, entry, false, false)) {
            remotePath = zipped;
            MarkShellStatusNormal(true);
            fill(entry, remotePath);
            return true;
        }
    }
    if (!drive->GetItemInfo(remotePath, 0, entry, false, false))
        return drive->m_nLastError == eDriveNotFound && changeType == eFCTRenamed;
    MarkShellStatusNormal(true);
    fill(entry, remotePath);
    return true;
}
