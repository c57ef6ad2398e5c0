#include "engines/cache/RemoteTreeCache.h"

#include "core/Utils.h"
#include "platform/KnownFolders.h"

std::string DefaultCacheFolder(int id) {
    const std::string roaming = GetSpecialFolder(platform::kFolderRoamingAppData);
    if (roaming.empty()) return {};
    return StrFormat("%s/Quillmere/Backup/LocalCache/%i", roaming.c_str(), id);
}
