#include "engines/cache/RemoteTreeCache.h"

#include "core/Log.h"
#include "core/Utils.h"
#include "drives/BackupLayout.h"
#include "platform/KnownFolders.h"

std::string DefaultCacheFolder(int id) {
    const std::string roaming = GetSpecialFolder(platform::kFolderRoamingAppData);
    if (roaming.empty()) return {};
    return StrFormat("%s/Quillmere/Backup/LocalCache/%i", roaming.c_str(), id);
}

bool CachedNamesAreSafe(const CacheItemList& items, const std::string& folder) {
    for (const CACHEITEM& item : items) {
        if (IsSafeEntryName(item.name) && IsSafeEntryName(item.realname)) continue;
        LogMessage(eLogError, "Refused the cached listing of %s: the name \"%s\" (\"%s\") cannot be a path component.",
                   folder.c_str(), item.name.c_str(), item.realname.c_str());
        return false;
    }
    return true;
}
