#include "engines/core/LocalPathRules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "core/Log.h"
#include "core/Utils.h"
#include "platform/Format.h"
#include "platform/LongPath.h"
#include "platform/Time.h"
#include "records/BackupProfile.h"

namespace {

std::string LowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

bool IsIgnoredChangeName(std::string_view name) {
    if (name.substr(0, 2) == "~$") return true;
    return name.size() >= 4 && name[0] == '~' && LowerAscii(name.substr(name.size() - 4)) == ".tmp";
}

bool IsMissingPathError(int error) {
    return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == ELOOP;
}

int InspectLocalPathRules(const std::string& path, const EngineLogFn& log) {
    struct stat st {};
    int error = 0;
    bool special = false;
    if (platform::StatPath(path, &st, false) != 0) {
        error = errno;
    } else if (S_ISLNK(st.st_mode)) {
        error = ELOOP;
    } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        // Never opened: a FIFO could hold the open forever.
        special = true;
    } else {
        const int fd = platform::OpenPath(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) error = errno;
        else ::close(fd);
    }
    if (IsMissingPathError(error)) {
        log(0, "[CBackupEngine::InspectLocalPath] LocalPath doesn't exists");
        return -1;
    }
    if (IsIgnoredChangeName(GetFileNameFromPath(path))) {
        log(0, "[CBackupEngine::InspectLocalPath] Ignore file");
        return -1;
    }
    if (special) {
        log(0, platform::StrFormat("Special file skipped: %s", path.c_str()));
        return -1;
    }
    // No delete-on-close, reparse-point-open or temporary attribute exists
    // here: anything else is processed.
    return 0;
}

bool ReadItemQueueData(const std::string& path, const LOCALDIRITEM* entry, bool useSnapshots,
                       CSnapshotFunctionTable* table, ITEMQUEUEDATA* data, const EngineLogFn& log) {
    FILEATTRIBUTEDATA attributes;
    if (useSnapshots) {
        if (!table || !table->m_fQMVSS_GetFileAttributesEx ||
            !table->m_fQMVSS_GetFileAttributesEx(table->m_pVss, path, &attributes)) {
            log(2, "CBackupOnline::SetItemQueueData m_fQMVSS_GetFileAttributesEx failed");
            return false;
        }
    } else {
        struct stat st {};
        if (platform::StatPath(path, &st, false) != 0) {
            const int error = errno;
            if (!IsMissingPathError(error)) log(2, "CBackupOnline::SetItemQueueData GetFileAttributesEx failed");
            errno = error;
            return false;
        }
        attributes.dwFileAttributes = S_ISDIR(st.st_mode) ? eFileAttributeDirectory : eFileAttributeNormal;
        attributes.ftLastWriteTime = platform::TimespecToFileTime(st.st_mtim);
        attributes.nFileSize = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
    }
    data->bDirectory = entry ? entry->bDirectory : (attributes.dwFileAttributes & eFileAttributeDirectory) != 0;
    if (!data->bDirectory) data->i64Size = entry ? entry->i64Size : attributes.nFileSize;
    data->iTime = entry ? entry->iTime : static_cast<int32_t>(FileTimeToUnixTime(attributes.ftLastWriteTime));
    return true;
}

bool NumberDuplicateSources(const std::vector<std::string>& sources, std::map<std::string, int32_t>& itemIds) {
    std::map<std::string, int32_t> counts;
    for (const auto& [path, number] : itemIds) ++counts[LowerAscii(GetFileNameFromPath(path))];
    std::set<std::string> seen;
    bool duplicates = false;
    for (const std::string& source : sources) {
        const std::string name = LowerAscii(GetFileNameFromPath(source));
        if (seen.insert(name).second) continue;
        duplicates = true;
        if (itemIds.count(source)) continue;
        int32_t& count = counts[name];
        itemIds[source] = count == 0 ? 1 : count + 1;
        ++count;
    }
    return duplicates;
}

void UpdateFriendlySourceNames(BACKUPPROFILE& profile) {
    if (!NumberDuplicateSources(profile.sourceItems, profile.itemIds)) return;
    LogInfo("Found %i duplicate source names", static_cast<int>(profile.itemIds.size()));
    BACKUPPROFILE::Update(profile.uniqueId, false, [&](BACKUPPROFILE& stored) { stored.itemIds = profile.itemIds; });
}
