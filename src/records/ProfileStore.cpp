#include "records/ProfileStore.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include "core/Configuration.h"
#include "core/Log.h"
#include "core/PathExtension.h"
#include "core/Security.h"
#include "core/Utils.h"
#include "platform/Text.h"
#include "platform/Token.h"
#include "records/JsonFields.h"
#include "records/StoreFile.h"

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kDeleteFailed = 1;
constexpr int32_t kMissing = 7;
constexpr int32_t kNotJson = 8;
constexpr int32_t kFolderFailed = 10;
constexpr int32_t kReadFailed = 11;
constexpr int32_t kWriteFailed = 12;
constexpr int32_t kNotFound = 14;
constexpr int32_t kAccessDenied = 15;
constexpr int32_t kEmptyProfile = 16;
constexpr int32_t kNoRecord = 17;
constexpr int32_t kNoUserSid = 18;
constexpr int32_t kNoExplorer = 19;
constexpr int32_t kNoId = 20;
constexpr int32_t kNoPassphrase = 21;
constexpr int32_t kMediaOutOfRange = 31;
constexpr int32_t kSearchFailed = 28;
constexpr int32_t kSearchBroken = 29;
constexpr int32_t kUnconvertible = 36;

constexpr std::string_view kStatusSuffix = "_status";
constexpr std::string_view kProfileExtension = ".json";

bool EndsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// A stem that names a status file rather than a profile.
bool IsStatusStem(std::string_view stem) { return stem.size() > kStatusSuffix.size() && EndsWith(stem, kStatusSuffix); }

// The configuration file named by an id or given as a path; empty when the
// id is refused. A path is the engine's own, but an embedded NUL would make
// the system open another file than the one named.
std::string ConfigurationPathOf(const std::string& idOrPath, bool isPath) {
    if (isPath) return idOrPath.find('\0') == std::string::npos ? idOrPath : std::string();
    return IsValidProfileId(idOrPath) ? ProfileConfigurationPath(idOrPath) : std::string();
}


// A failure of a load, seen under the profile mutex and logged once the
// mutex is left: the log may call the host, which may itself want the
// profiles.
struct LoadFailure {
    enum What { kNone, kRead, kConfiguration, kStatus } what = kNone;
    int value = 0;  // the system's error code or the reader's result
    int line = 0;
    ReadResult read = ReadResult::kOk;  // how the configuration file's read went
    std::vector<std::string> warnings;  // of the configuration reader

    void Log() const {
        for (const std::string& warning : warnings) LogMessage(eLogWarning, "%s", warning.c_str());
        static constexpr char kFunction[] = "BACKUPPROFILE::Load";
        switch (what) {
            case kNone:
                break;
            case kRead:
                LogMessage(eLogError, "[e] FAILED to LoadFileIntoMemoryBuffer 0x%08x line %d function %s", value, line,
                           kFunction);
                break;
            case kConfiguration:
                LogMessage(eLogError, "[e] FAILED to DeserializeConfiguration %d line %d function %s", value, line,
                           kFunction);
                break;
            case kStatus:
                LogMessage(eLogError, "[e] FAILED to Deserialize %d line %d function %s", value, line, kFunction);
                break;
        }
    }
};

enum class Search { kFound, kAbsent, kFailed, kBroken };

// The stems of the profile files in the Profiles folder, in byte order of
// their names: entries "<stem>.json" (exact case) that are not folders and
// whose stem is not a status file's.
Search SearchProfileStems(std::vector<std::string>& stems, int& error) {
    const std::string folder = BACKUPPROFILE::GetProfilesFolder();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        error = errno;
        return error == ENOENT || error == ENOTDIR ? Search::kAbsent : Search::kFailed;
    }
    Search result = Search::kFound;
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) {
                error = errno;
                result = Search::kBroken;
            }
            break;
        }
        const std::string_view name(entry->d_name);
        if (!EndsWith(name, kProfileExtension)) continue;
        bool folderEntry = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
            struct stat st {};
            folderEntry = ::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        if (folderEntry) continue;
        const std::string_view stem = name.substr(0, name.size() - PathFindExtension(name).size());
        if (!IsStatusStem(stem)) stems.emplace_back(stem);
    }
    ::closedir(dir);
    std::sort(stems.begin(), stems.end());
    return result;
}

}  // namespace

bool IsValidProfileId(std::string_view id) {
    if (id.empty() || id.size() > kMaxProfileIdBytes || id == "." || id == ".." || IsStatusStem(id)) return false;
    return std::none_of(id.begin(), id.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F || c == '/' || c == '\\';
    });
}

std::string ProfileConfigurationPath(std::string_view id) {
    return StrFormat("%s/%.*s.json", BACKUPPROFILE::GetProfilesFolder().c_str(), static_cast<int>(id.size()), id.data());
}

std::string BACKUPPROFILE::GetProfilesFolder() { return GetDataFolder() + "/Profiles"; }

std::string BACKUPPROFILE::GetStatusFilePath(const std::string& configurationPath) {
    const std::string_view extension = PathFindExtension(configurationPath);
    const std::string_view base(configurationPath.data(), configurationPath.size() - extension.size());
    return std::string(base) + std::string(kStatusSuffix) + std::string(extension);
}

namespace {

// Both files of a profile into the record; the caller holds the profile mutex.
int32_t LoadFiles(const std::string& path, BACKUPPROFILE& profile, LoadFailure& failure) {
    const std::string statusPath = BACKUPPROFILE::GetStatusFilePath(path);
    std::u16string text;
    int error = 0;
    failure.read = ReadStoreFile(path, text, error);
    if (failure.read != ReadResult::kOk) {
        failure = {LoadFailure::kRead, error, __LINE__, failure.read, {}};
        return kReadFailed;
    }
    int32_t result = DeserializeConfiguration(text, profile, failure.warnings);
    if (result != kOk) {
        failure.what = LoadFailure::kConfiguration;
        failure.value = result;
        failure.line = __LINE__;
        return result;
    }
    if (ReadStoreFile(statusPath, text, error) != ReadResult::kOk) {
        // A profile without its status file cannot be loaded.
        failure.what = LoadFailure::kRead;
        failure.value = error;
        failure.line = __LINE__;
        return kReadFailed;
    }
    BACKUPPROFILE status;
    result = Deserialize(text, status);
    if (result != kOk) {
        failure.what = LoadFailure::kStatus;
        failure.value = result;
        failure.line = __LINE__;
        return result;
    }
    profile.TakeOverStatus(status);
    // Marks and changes belong to source items: those of an item the
    // configuration no longer names (a change writes only its own half)
    // are not the profile's.
    const std::set<std::string> sources(profile.sourceItems.begin(), profile.sourceItems.end());
    std::erase_if(profile.completedItems, [&](const std::string& path) { return !sources.count(path); });
    std::erase_if(profile.itemChanges, [&](const auto& change) { return !sources.count(change.first); });
    return kOk;
}

// Both files, written under the profile mutex the caller holds.
int32_t SaveFiles(const std::string& path, std::u16string_view configuration, std::u16string_view status) {
    const std::string statusPath = BACKUPPROFILE::GetStatusFilePath(path);
    if (!CreateDirectoryTree(path, true)) return kFolderFailed;
    if (!WriteStoreFile(path, configuration)) return kWriteFailed;
    if (!CreateDirectoryTree(statusPath, true)) return kFolderFailed;
    if (!WriteStoreFile(statusPath, status)) return kWriteFailed;
    return kOk;
}

// The configuration file's text of a checked id, up to its first zero unit.
int32_t LoadConfigurationText(const std::string& id, std::u16string& text, LoadFailure& failure) {
    const std::string path = ProfileConfigurationPath(id);
    platform::CScopedSelfIdentity self;
    {
        CGlobalMutexLock lock(kProfileMutexName);
        int error = 0;
        failure.read = ReadStoreFile(path, text, error);
        if (failure.read != ReadResult::kOk) failure = {LoadFailure::kRead, error, __LINE__, failure.read, {}};
    }
    return failure.what == LoadFailure::kNone ? kOk : kReadFailed;
}

// A stray entry of the Profiles folder is skipped, so that it neither fails
// every listing nor hides the other profiles.
void LogSkippedEntry(std::string_view stem, const char* why, const char* function) {
    std::string shown(stem);
    for (char& c : shown) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = '?';
    }
    LogMessage(eLogWarning, "[w] Skipped %s.json in the profiles folder: %s, function %s", shown.c_str(), why, function);
}

// Whether the configuration file could not be read because it is no
// regular file, or was removed since the folder was searched (logged).
bool SkippedAtRead(std::string_view stem, const LoadFailure& failure, const char* function) {
    if (failure.what != LoadFailure::kRead) return false;
    if (failure.read == ReadResult::kNotRegular) {
        LogSkippedEntry(stem, "not a regular file", function);
        return true;
    }
    if (failure.read == ReadResult::kMissing) {
        LogSkippedEntry(stem, "removed while listing", function);
        return true;
    }
    return false;
}

}  // namespace

int32_t BACKUPPROFILE::Load(const std::string& idOrPath, BACKUPPROFILE* profile, bool isPath) {
    if (!profile) return kMissing;
    const std::string path = ConfigurationPathOf(idOrPath, isPath);
    if (path.empty()) return kMissing;
    platform::CScopedSelfIdentity self;
    LoadFailure failure;
    int32_t result = kOk;
    {
        CGlobalMutexLock lock(kProfileMutexName);
        result = LoadFiles(path, *profile, failure);
    }
    failure.Log();
    return result;
}

int32_t BACKUPPROFILE::Load(const std::string& id, std::u16string& text) {
    if (!IsValidProfileId(id)) return kMissing;
    LoadFailure failure;
    const int32_t result = LoadConfigurationText(id, text, failure);
    failure.Log();
    return result;
}

int32_t BACKUPPROFILE::Save(const std::string& idOrPath, const BACKUPPROFILE* profile, bool isPath) {
    if (!profile) return kMissing;
    const std::string path = ConfigurationPathOf(idOrPath, isPath);
    if (path.empty()) return kMissing;
    std::u16string configuration;
    std::u16string status;
    SerializeConfiguration(*profile, configuration);
    SerializeStatus(*profile, status);

    platform::CScopedSelfIdentity self;
    CGlobalMutexLock lock(kProfileMutexName);
    return SaveFiles(path, configuration, status);
}

int32_t BACKUPPROFILE::SaveConfiguration(const std::string& id, const BACKUPPROFILE* profile) {
    if (!profile) return kMissing;
    if (!IsValidProfileId(id)) return kMissing;
    const std::string path = ProfileConfigurationPath(id);
    std::u16string configuration;
    SerializeConfiguration(*profile, configuration);

    platform::CScopedSelfIdentity self;
    CGlobalMutexLock lock(kProfileMutexName);
    // The status half is the runs': a change writes only its own, so that
    // no run's status is ever replaced by a copy the change read before it
    // (where the mutex cannot be had, too).
    BACKUPPROFILE stored;
    LoadFailure ignored;
    if (LoadFiles(path, stored, ignored) == kOk) {
        if (!CreateDirectoryTree(path, true)) return kFolderFailed;
        return WriteStoreFile(path, configuration) ? kOk : kWriteFailed;
    }
    // A stored profile that does not load is replaced as it is.
    std::u16string status;
    SerializeStatus(*profile, status);
    return SaveFiles(path, configuration, status);
}

int32_t BACKUPPROFILE::Update(const std::string& idOrPath, bool isPath,
                              const std::function<void(BACKUPPROFILE&)>& change) {
    const std::string path = ConfigurationPathOf(idOrPath, isPath);
    if (path.empty()) return kMissing;
    platform::CScopedSelfIdentity self;
    LoadFailure failure;
    int32_t result = kOk;
    {
        CGlobalMutexLock lock(kProfileMutexName);
        BACKUPPROFILE profile;
        result = LoadFiles(path, profile, failure);
        if (result == kOk) {
            if (change) change(profile);
            std::u16string configuration;
            std::u16string status;
            SerializeConfiguration(profile, configuration);
            SerializeStatus(profile, status);
            result = SaveFiles(path, configuration, status);
        }
    }
    failure.Log();
    return result;
}

bool BACKUPPROFILE::Exists(const std::string& id) {
    if (!IsValidProfileId(id)) return false;
    platform::CScopedSelfIdentity self;
    struct stat st {};
    return ::lstat(ProfileConfigurationPath(id).c_str(), &st) == 0;
}

int32_t BACKUPPROFILE::Delete(const std::string& id) {
    if (!IsValidProfileId(id)) return kMissing;
    const std::string path = ProfileConfigurationPath(id);
    platform::CScopedSelfIdentity self;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return kNotFound;
    // A read-only profile may be deleted. Only a regular file has its mode
    // changed: through a link the change would reach the link's target.
    if (S_ISREG(st.st_mode)) ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
    if (::unlink(path.c_str()) == 0) return kOk;
    switch (errno) {
        case EACCES:
        case EPERM:
            return kAccessDenied;
        case ENOENT:
            return kNotFound;
        default:
            return kDeleteFailed;
    }
}

int32_t BACKUPPROFILE::ListBackupProfiles(std::u16string& out) {
    static constexpr char kFunction[] = "BACKUPPROFILE::ListBackupProfiles";
    std::vector<std::string> stems;
    int error = 0;
    platform::CScopedSelfIdentity self;
    const Search search = SearchProfileStems(stems, error);
    if (search == Search::kAbsent) {
        out = u"[]";
        return kOk;
    }
    if (search == Search::kFailed) {
        LogMessage(eLogError, "[e] FAILED to ListBackupProfiles::FindFirstFile 0x%08x line %d function %s", error,
                   __LINE__, kFunction);
        return kSearchFailed;
    }
    if (search == Search::kBroken) {
        LogMessage(eLogError, "[e] FAILED to ListBackupProfiles::GetLastError 0x%08x line %d function %s", error,
                   __LINE__, kFunction);
        return kSearchBroken;
    }

    rapidjson::StringBuffer buffer;
    jsonfields::Writer writer(buffer);
    writer.StartArray();
    for (const std::string& stem : stems) {
        if (!IsValidProfileId(stem)) {
            LogSkippedEntry(stem, "not a valid profile id", kFunction);
            continue;
        }
        std::u16string text;
        LoadFailure failure;
        const int32_t result = LoadConfigurationText(stem, text, failure);
        if (SkippedAtRead(stem, failure, kFunction)) continue;
        failure.Log();
        if (result != kOk) {
            LogMessage(eLogError, "[e] FAILED to load backup profile: %s, line %d function %s", stem.c_str(), __LINE__,
                       kFunction);
            return result;
        }
        if (text.empty()) {
            LogMessage(eLogError, "[e] FAILED to load backup profile(zero length): %s, line %d function %s",
                       stem.c_str(), __LINE__, kFunction);
            return kEmptyProfile;
        }
        rapidjson::Document doc;
        const int parsed = jsonfields::ParseText(text, doc);
        if (parsed == jsonfields::kUnconvertible) {
            LogMessage(eLogError, "[e] FAILED to load backup profile(UnicodeToANSI failed): %s, line %d function %s",
                       stem.c_str(), __LINE__, kFunction);
            return kUnconvertible;
        }
        if (parsed != jsonfields::kOk) {
            LogMessage(eLogError, "[e] FAILED to parse backup profile: %s, line %d function %s", stem.c_str(), __LINE__,
                       kFunction);
            return kNotJson;
        }
        const auto name = doc.FindMember("name");
        if (name == doc.MemberEnd() || !name->value.IsString()) {
            LogMessage(eLogError, "[e] FAILED to parse backup profile: %s, line %d function %s: name not found",
                       stem.c_str(), __LINE__, kFunction);
            return kNotJson;
        }
        writer.StartObject();
        jsonfields::WriteKey(writer, stem);
        writer.String(name->value.GetString(), name->value.GetStringLength());
        writer.EndObject();
    }
    writer.EndArray();
    out = jsonfields::Finish(buffer);
    return kOk;
}

bool IsScheduledProfileDue(const BACKUPPROFILE& profile, double now) {
    return profile.scheduleType == 2 && now > profile.nextBackup;
}

int32_t BACKUPPROFILE::ListAllScheduledProfiles(std::vector<std::string>& ids) {
    return ListAllScheduledProfiles(ids, GetCurrentOleDate());
}

int32_t BACKUPPROFILE::ListAllScheduledProfiles(std::vector<std::string>& ids, double now) {
    static constexpr char kFunction[] = "BACKUPPROFILE::ListAllScheduledProfiles";
    std::vector<std::string> stems;
    int error = 0;
    platform::CScopedSelfIdentity self;
    const Search search = SearchProfileStems(stems, error);
    if (search == Search::kAbsent) return kOk;
    if (search == Search::kFailed) {
        LogMessage(eLogError, "[e] FAILED to ListAllScheduledProfiles::FindFirstFile 0x%08x line %d function %s", error,
                   __LINE__, kFunction);
        return kSearchFailed;
    }
    if (search == Search::kBroken) {
        LogMessage(eLogError, "[e] FAILED to ListAllScheduledProfiles::GetLastError 0x%08x line %d function %s", error,
                   __LINE__, kFunction);
        return kSearchBroken;
    }
    for (const std::string& stem : stems) {
        if (!IsValidProfileId(stem)) {
            LogSkippedEntry(stem, "not a valid profile id", kFunction);
            continue;
        }
        BACKUPPROFILE profile;
        LoadFailure failure;
        int32_t result = kOk;
        {
            CGlobalMutexLock lock(kProfileMutexName);
            result = LoadFiles(ProfileConfigurationPath(stem), profile, failure);
        }
        if (SkippedAtRead(stem, failure, kFunction)) continue;
        failure.Log();
        if (result != kOk) return result;
        // The id StartBackupProfile takes: the file's, not the one inside it.
        if (IsScheduledProfileDue(profile, now)) ids.push_back(stem);
    }
    return kOk;
}

int32_t BACKUPPROFILE::Validate(BACKUPPROFILE* profile) { return Validate(profile, DesktopUserFinder{}); }

int32_t TakeDesktopUser(std::string& userSid, const DesktopUserFinder& finder) {
    if (!userSid.empty()) return kOk;
    int32_t result = kNoExplorer;
    const pid_t pid = finder.findProcess();
    if (pid > 0) {
        userSid = finder.processUserSid(pid);
        if (userSid.empty()) {
            LogMessage(eLogError, "Error: Could not get user sid from pid=%d", static_cast<int>(pid));
            result = kNoUserSid;
        }
    } else {
        LogMessage(eLogError, "Error: Could not get explorer pid");
    }
    LogMessage(eLogWarning, "Warning: User sid not specified: logged on user %s used.", userSid.c_str());
    return userSid.empty() ? result : kOk;
}

bool HasProfileId(const std::string& id) {
    if (!id.empty()) return true;
    LogMessage(eLogError, "Error: Profile json missing id");
    return false;
}

int32_t BACKUPPROFILE::Validate(BACKUPPROFILE* profile, const DesktopUserFinder& finder) {
    if (!profile) return kNoRecord;
    if (const int32_t user = TakeDesktopUser(profile->userSid, finder); user != kOk) return user;
    if (!HasProfileId(profile->uniqueId)) return kNoId;
    if (profile->encrypted && profile->passphrase.empty()) {
        LogMessage(eLogError, "Error: Profile json encrypted but missing encryption phrase");
        return kNoPassphrase;
    }
    if (profile->media >= eMediaLocal && profile->media <= eMediaOneDrive) return kOk;
    LogMessage(eLogError, "Error [%s]: The destination media for the profile %s is not in range %d",
               "BACKUPPROFILE::Validate", profile->uniqueId.c_str(), profile->media);
    return kMediaOutOfRange;
}

bool BACKUPPROFILE::IsInLocalDestination(const std::string& path, const BACKUPPROFILE& profile) {
    if (profile.lastMedia != eMediaLocal) return false;
    std::string destination = profile.localPath;
    static constexpr std::string_view kPlaceholder = "$ProfileName";
    for (size_t pos = destination.find(kPlaceholder); pos != std::string::npos;
         pos = destination.find(kPlaceholder, pos + profile.name.size())) {
        destination.replace(pos, kPlaceholder.size(), profile.name);
    }
    // Every absolute path would lie in an empty destination; and one written
    // with a trailing "/" still holds what lies below it.
    if (destination.empty()) return false;
    destination = RemoveTrailingBackslash(destination);
    if (path == destination) return true;
    if (destination == "/") return path.size() > 1 && path[0] == '/';
    return path.size() > destination.size() && path.compare(0, destination.size(), destination) == 0 &&
           path[destination.size()] == '/';
}

std::string BACKUPPROFILE::LocalDestinationFolder(const BACKUPPROFILE& profile) {
    std::string dest = profile.localPath;
    while (!dest.empty() && (dest.back() == ' ' || dest.back() == '\t' || dest.back() == '\n')) dest.pop_back();
    while (!dest.empty() && (dest.front() == ' ' || dest.front() == '\t')) dest.erase(0, 1);
    while (dest.size() > 1 && dest.back() == '/') dest.pop_back();
    return dest;
}

bool BACKUPPROFILE::DestinationHoldsSource(const BACKUPPROFILE& profile, std::string* source) {
    if (profile.media != eMediaLocal && profile.media != eMediaAskEveryTime) return false;
    const std::string dest = LocalDestinationFolder(profile);
    if (dest.empty() || dest[0] != '/') return false;
    struct stat destination {};
    const bool known = ::stat(dest.c_str(), &destination) == 0 && S_ISDIR(destination.st_mode);
    for (const std::string& item : profile.sourceItems) {
        std::string at = item;
        while (at.size() > 1 && at.back() == '/') at.pop_back();
        for (; !at.empty(); at = GetParentPath(at)) {
            struct stat st {};
            const bool same = at == dest || (known && ::stat(at.c_str(), &st) == 0 &&
                                             st.st_dev == destination.st_dev && st.st_ino == destination.st_ino);
            if (same) {
                if (source) *source = item;
                return true;
            }
            if (at == "/") break;
        }
    }
    return false;
}

std::string MakeSafeFolderName(const BACKUPPROFILE& profile) {
    std::string name = profile.name;
    for (char& c : name) {
        if (std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) c = '-';
    }
    if (name == ".") return "-";
    if (name == "..") return "--";
    return name;
}
