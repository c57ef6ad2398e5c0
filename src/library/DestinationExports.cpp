#include "library/DestinationExports.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/FailureLine.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "drives/BackupAttr.h"
#include "drives/CloudDriveMaker.h"
#include "drives/GenericDrive.h"
#include "drives/GoogleDrive.h"
#include "drives/PathIdMap.h"
#include "drives/LocalDrive.h"
#include "engines/core/BackupEngine.h"
#include "library/BackupServer.h"
#include "library/EngineFactory.h"
#include "library/ExportSupport.h"
#include "records/Identity.h"
#include "records/JsonFields.h"
#include "records/ProfileStore.h"
#include "records/RestoreProfile.h"

using namespace jsonfields;

namespace {

constexpr int kMediaLocal = 3;

// A folder a local export may take as its drive's root: at least two
// characters, no trailing separator, an existing folder.
bool IsUsableLocalRoot(const std::string& path) {
    if (path.size() < 2 || path.back() == '/' || path.find('\0') != std::string::npos) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string CollapseDoubled(std::string text, std::string_view pair) {
    std::string::size_type at;
    while ((at = text.find(pair)) != std::string::npos) text.erase(at, 1);
    return text;
}

// "/" followed by the name, unless it starts with one already.
std::string Rooted(std::string_view name) {
    if (!name.empty() && name.front() == '/') return std::string(name);
    std::string rooted(1, '/');
    rooted.append(name);
    return rooted;
}

// Sets ordered by their names' UTF-16 code units, as the host compares them.
struct Utf16Less {
    bool operator()(const std::string& a, const std::string& b) const { return ANSIToUnicode(a) < ANSIToUnicode(b); }
};

int GiveAvailableBackups(const std::map<std::string, uint32_t, Utf16Less>& sets, char16_t** backups);

// A cloud drive made for one export call, with the path-to-id map it is
// given; the drive goes before the map.
struct ExportDrive {
    std::unique_ptr<CPathIdMap> map;
    std::unique_ptr<CGenericDrive> drive;
};

// Makes and signs in the drive of a cloud medium: 0, unknownMedium for a
// code without a drive, 30 when the sign-in set-up fails.
int OpenExportDrive(int media, const std::string& account, const std::string* authorization, int unknownMedium,
                    ExportDrive& out) {
    out.drive = MakeCloudDrive(media);
    if (!out.drive) {
        LOG_FAILURE_LINE();
        return unknownMedium;
    }
    out.map = std::make_unique<CPathIdMap>();
    out.drive->m_pPathIdMap = out.map.get();
    // The call's map starts empty: Google Drive must look ids up by title.
    if (auto* google = dynamic_cast<CGoogleDrive*>(out.drive.get())) google->m_bLookupByTitle = true;
    if (!out.drive->ConfigureAuth(account, authorization)) {
        LogMessage(eLogError, "Error: Failed to configure auth");
        out.drive.reset();
        out.map.reset();
        return eSdkAuthConfigFailed;
    }
    return eSdkOk;
}

std::string OptionalArgument(const char16_t* text, bool& given) {
    given = text != nullptr;
    return NarrowArgument(text);
}

// The search for backup sets below path, depth first: a folder holding a
// word is a set and is not looked into.
int FindAvailableBackups(CGenericDrive& drive, int media, const std::string& localPath, const std::string& path,
                         std::map<std::string, uint32_t, Utf16Less>& sets) {
    uint32_t word = eBackupAttrMissing;
    const int attr = ReadBackupAttr(path, word, drive);
    if (attr == kBackupAttrOk && word != eBackupAttrMissing) {
        sets[path] = word;
        return eSdkOk;
    }
    if (attr != kBackupAttrOk && attr != kBackupAttrUnreadable) {
        LogMessage(eLogError, "Error: Could not read backup attr for online backup type=[%d], path=[%s].", media,
                   localPath.c_str());
        return attr;
    }
    DriveItemList entries;
    if (!drive.ListDirectory(path, entries, 32, false)) {
        LogMessage(eLogError, "Error: Could not list directory for online backup type=[%d], path=[%s].", media,
                   localPath.c_str());
        return eSdkListingFailed;
    }
    for (const DRIVEITEM& entry : entries) {
        if (!entry.directory) continue;
        std::string child = path;
        if (!child.empty()) child += "/";
        child += entry.name;
        child = CollapseDoubled(std::move(child), "\\\\");
        child = CollapseDoubled(std::move(child), "//");
        std::replace(child.begin(), child.end(), '\\', '/');
        FindAvailableBackups(drive, media, localPath, child, sets);
    }
    return eSdkOk;
}

}  // namespace

int ListAvailableBackupsImpl(int media, const char16_t* localPath, const char16_t* accountName,
                             const char16_t* authorizationResult, char16_t** backups) {
    if (!backups) return eSdkInvalidParameter;
    *backups = nullptr;
    if (media != kMediaLocal) {
        bool hasAuthorization = false;
        const std::string authorization = OptionalArgument(authorizationResult, hasAuthorization);
        ExportDrive opened;
        const int made = OpenExportDrive(media, NarrowArgument(accountName), hasAuthorization ? &authorization : nullptr,
                                         eSdkValueOutOfRange, opened);
        if (made != eSdkOk) return made;
        std::map<std::string, uint32_t, Utf16Less> sets;
        // A failure below the account's top only leaves that folder out; one
        // at the top means nothing could be searched, which is no empty account.
        const int searched = FindAvailableBackups(*opened.drive, media, NarrowArgument(localPath), "/", sets);
        if (searched != eSdkOk) return searched;
        return GiveAvailableBackups(sets, backups);
    }
    if (IsEmptyArgument(localPath)) {
        LogMessage(eLogError, "Error: Invalid local path");
        return eSdkInvalidParameter;
    }
    const std::string path = NarrowArgument(localPath);
    if (!IsUsableLocalRoot(path)) {
        LogMessage(eLogError, "Error: Could not set local backup path %s.", path.c_str());
        return eSdkInvalidParameter;
    }
    CLocalDrive drive;
    drive.SetRoot(path);
    LocalItemList entries;
    if (!drive.ListDirectory("/", entries)) {
        LogMessage(eLogError, "Error: Could not list local backup folder %s.", path.c_str());
        return eSdkListingFailed;
    }
    std::map<std::string, uint32_t, Utf16Less> sets;
    for (const LOCALITEM& entry : entries) {
        if (!entry.directory) continue;
        uint32_t word = eBackupAttrMissing;
        if (ReadLocalBackupAttr(Rooted(entry.name), word, drive) == kBackupAttrOk && word != eBackupAttrMissing) {
            sets[entry.name] = word;
        }
    }
    if (sets.empty()) return eSdkOk;
    return GiveAvailableBackups(sets, backups);
}

namespace {

// The members of a listed entry that local and cloud listings share.
template <typename Item>
void WriteEntryBasics(Writer& w, const Item& entry) {
    w.Key("name");
    WriteString(w, CollapseDoubled(entry.name, "\\\\"));
    w.Key("realname");
    WriteString(w, entry.realname);
    w.Key("filesize");
    w.Int64(entry.filesize);
    w.Key("directory");
    w.Bool(entry.directory);
}

int GiveAvailableBackups(const std::map<std::string, uint32_t, Utf16Less>& sets, char16_t** backups) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    w.Key("AvailableBackups");
    w.StartArray();
    for (const auto& [name, word] : sets) {
        w.StartObject();
        WriteKey(w, CollapseDoubled(name, "\\\\"));
        w.Int(static_cast<int32_t>(word));
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return GiveResultString(Finish(buffer), backups);
}

int ListCloudBackupContent(int media, const std::string& localPath, const std::string& setName,
                           const char16_t* subPath, const char16_t* accountName, const char16_t* authorizationResult,
                           char16_t** content) {
    bool hasAuthorization = false;
    const std::string authorization = OptionalArgument(authorizationResult, hasAuthorization);
    ExportDrive opened;
    const int made = OpenExportDrive(media, NarrowArgument(accountName), hasAuthorization ? &authorization : nullptr,
                                     eSdkValueOutOfRange, opened);
    if (made != eSdkOk) return made;
    CGenericDrive& drive = *opened.drive;
    const std::string setRoot = CollapseDoubled("/" + setName, "//");
    // The set's word says whether stored names carry the compression ending.
    uint32_t word = eBackupAttrMissing;
    const int attr = ReadBackupAttr(setRoot, word, drive);
    if (attr != kBackupAttrOk) {
        LogMessage(eLogError, "Error: Could not read backup attr for online backup type=[%d], path=[%s].", media,
                   localPath.c_str());
        return attr;
    }
    // Without the key, encrypted names stay as stored; only a set without
    // encryption stores its files under the compression ending.
    const bool known = word != eBackupAttrMissing;
    drive.m_bCompress = known && (word & eBackupAttrCompressed) != 0 && (word & eBackupAttrEncrypted) == 0;

    std::string folder = setRoot;
    if (subPath) folder += "/" + NarrowArgument(subPath);
    folder = CollapseDoubled(std::move(folder), "//");
    DriveItemList entries;
    if (!drive.ListDirectory(folder, entries, 32, false)) {
        LogMessage(eLogError, "Error: Could not list directory for online backup type=[%d], path=[%s].", media,
                   localPath.c_str());
        return eSdkListingFailed;
    }
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartArray();
    for (const DRIVEITEM& entry : entries) {
        w.StartObject();
        WriteEntryBasics(w, entry);
        w.Key("haschildren");
        w.Bool(entry.haschildren);
        w.Key("modifytime");
        w.Int(entry.modifytime);
        w.Key("hash");
        WriteString(w, entry.hash);
        w.Key("directorytype");
        w.Int(entry.directorytype);
        w.Key("devicetype");
        w.Int(entry.devicetype);
        w.EndObject();
    }
    w.EndArray();
    return GiveResultString(Finish(buffer), content);
}

}  // namespace

int ListBackupContentImpl(int media, const char16_t* localPath, const char16_t* backupName, const char16_t* subPath,
                          const char16_t* accountName, const char16_t* authorizationResult, char16_t** content) {
    if (!content) return eSdkInvalidParameter;
    if (media != kMediaLocal) {
        return ListCloudBackupContent(media, NarrowArgument(localPath), NarrowArgument(backupName), subPath,
                                      accountName, authorizationResult, content);
    }
    if (IsEmptyArgument(localPath)) {
        LogMessage(eLogError, "Error: Invalid local path");
        return eSdkInvalidParameter;
    }
    const std::string path = NarrowArgument(localPath);
    const std::string root = path + "/" + NarrowArgument(backupName);
    if (!IsUsableLocalRoot(root)) {
        LogMessage(eLogError, "Error: Could not set local backup path %s.", path.c_str());
        return eSdkInvalidParameter;
    }
    CLocalDrive drive;
    drive.SetRoot(root);
    uint32_t word = eBackupAttrMissing;
    const int attr = ReadLocalBackupAttr("/", word, drive);
    if (attr != kBackupAttrOk) {
        LogMessage(eLogError, "Error: Could not local backup read backup attr %s.", path.c_str());
        return attr;
    }
    drive.SetCompress((word & eBackupAttrCompressed) != 0);

    // The set's root is the drive's root: the folder listed is the sub-path below it.
    const std::string folder = subPath ? Rooted(NarrowArgument(subPath)) : std::string("/");
    LocalItemList entries;
    if (!CLocalDrive::IsValidPath(folder) || !drive.ListDirectory(folder, entries)) {
        LogMessage(eLogError, "Error: Could not list local backup folder %s.", path.c_str());
        return eSdkListingFailed;
    }
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartArray();
    for (const LOCALITEM& entry : entries) {
        w.StartObject();
        WriteEntryBasics(w, entry);
        w.EndObject();
    }
    w.EndArray();
    return GiveResultString(Finish(buffer), content);
}

int CreateRestoreProfileImpl(const char16_t* restoreProfileId, const char16_t* restoreProfileJson) {
    if (!restoreProfileJson) {
        LOG_FAILURE_LINE();
        return eSdkInvalidParameter;
    }
    CBackupServer* server = GetBackupServer();
    if (!server) {
        LOG_FAILURE_LINE();
        return eSdkNotInitialized;
    }
    if (server->m_nPerformanceModel == ePerformanceModelDisabled) {
        LOG_FAILURE_LINE();
        return eSdkPerformanceModelDisabled;
    }
    RESTOREPROFILE profile;
    const int32_t parsed = Deserialize(std::u16string(restoreProfileJson), profile);
    if (parsed != eSdkOk) {
        LOG_FAILURE_LINE();
        return parsed;
    }
    if (profile.uniqueId.empty()) profile.uniqueId = NarrowArgument(restoreProfileId);

    // The job's user and id, checked as a backup profile's are (the id
    // names the job's file).
    if (TakeDesktopUser(profile.userSid) != 0 || !HasProfileId(profile.uniqueId) ||
        !IsValidProfileId(profile.uniqueId)) {
        LogMessage(eLogError, "Error: Could not validate profile %s.", profile.uniqueId.c_str());
        return eSdkInvalidParameter;
    }

    if (profile.media == kMediaLocal) {
        if (!IsUsableLocalRoot(profile.sourceLocation)) {
            LogMessage(eLogError, "Error: Could not set local drive root %s.", profile.sourceLocation.c_str());
            return eSdkInvalidParameter;
        }
        CLocalDrive drive;
        drive.SetRoot(profile.sourceLocation);
        for (const std::string& item : profile.items) {
            uint32_t word = eBackupAttrMissing;
            const int attr = TakeSetWord(ReadLocalBackupAttr(Rooted(item), word, drive), word);
            if (attr != kBackupAttrOk) {
                LogMessage(eLogError, "Error: Could not read local backup attr %s.", profile.sourceLocation.c_str());
                return attr;
            }
            profile.attributes[item] = static_cast<int32_t>(word);
        }
    } else {
        // Media 4 asks the user and cannot be restored from: it answers as
        // an unknown medium.
        ExportDrive opened;
        const int made = OpenExportDrive(profile.media, profile.accountName, &profile.authorizationResult,
                                         eSdkOutOfMemory, opened);
        if (made != eSdkOk) return made;
        for (const std::string& item : profile.items) {
            uint32_t word = eBackupAttrMissing;
            const int attr = TakeSetWord(ReadBackupAttr(item, word, *opened.drive), word);
            if (attr != kBackupAttrOk) {
                LogMessage(eLogError, "Error: Could not read backup attr for online backup type=[%d], path=[%s].",
                           profile.media, item.c_str());
                return attr;
            }
            // The word read now, not one the host remembers, says how the
            // set is to be read.
            profile.attributes[item] = static_cast<int32_t>(word);
        }
    }

    const pid_t userPid = UserProcessForSid(profile.userSid);
    if (userPid <= 0) {
        LogMessage(eLogError, "Error: Could not get user pid %s.", profile.uniqueId.c_str());
        return eSdkUserProcessNotFound;
    }
    if (!RESTOREPROFILE::Save(profile.uniqueId, &profile)) {
        LOG_FAILURE_LINE();
        return eSdkRestoreProfileSaveFailed;
    }

    std::string userId, userName;
    std::vector<std::string> exclusions;
    {
        CBorrowedIdentity user(userPid);
        userId = GetProcessUserId(userPid);
        userName = GetCurrentUserName();
        exclusions = BuildExclusionList();
    }
    const uint32_t flags = eEngineFlagRestore | (profile.media == kMediaLocal ? eEngineFlagLocal : eEngineFlagOnline);
    std::unique_ptr<CBackupEngine> engine;
    if (!CreateBackupEngine(engine, RESTOREPROFILE::RestoreProfilePath(profile.uniqueId), flags, userPid, userId,
                            userName, exclusions)) {
        LOG_FAILURE_LINE();
        return eSdkEngineInitFailed;
    }
    // Like a backup's runner, the restore's goes through the server's worker
    // list, so that Uninitialize joins it.
    if (!server->StartRunningBackupThread(std::move(engine))) {
        LOG_FAILURE_LINE();
        return eSdkEngineRunFailed;
    }
    return eSdkOk;
}
