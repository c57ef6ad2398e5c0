// Helpers shared by the remote-tree cache tests.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "drives/DriveTypes.h"
#include "engines/cache/CacheItem.h"
#include "engines/cache/IPathIdMap.h"
#include "platform/KnownFolders.h"

namespace cachetest {

using testsupport::LogCapture;

inline DRIVEITEM File(const std::string& name, int64_t size = 0, int32_t time = 0) {
    DRIVEITEM item;
    item.name = name;
    item.realname = name;
    item.filesize = size;
    item.modifytime = time;
    return item;
}

inline DRIVEITEM Folder(const std::string& name, bool children = false) {
    DRIVEITEM item;
    item.name = name;
    item.realname = name;
    item.directory = true;
    item.haschildren = children;
    return item;
}

// The names of a listing, sorted.
inline std::vector<std::string> Names(const CacheItemList& items) {
    std::vector<std::string> names;
    for (const CACHEITEM& i : items) names.push_back(i.name);
    std::sort(names.begin(), names.end());
    return names;
}

// Points the roaming application-data folder elsewhere while it lives.
class RoamingFolder {
public:
    explicit RoamingFolder(const std::string& path) {
        platform::SetKnownFolderOverride(platform::kFolderRoamingAppData, path);
    }
    ~RoamingFolder() { platform::SetKnownFolderOverride(platform::kFolderRoamingAppData, ""); }
    RoamingFolder(const RoamingFolder&) = delete;
    RoamingFolder& operator=(const RoamingFolder&) = delete;
};

// A path-to-id map as the engine keeps it: paths compared lower-cased.
class FakePathIdMap : public IPathIdMap {
public:
    static std::string Lower(std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return s;
    }
    std::string Get(const std::string& path) const override {
        const auto it = ids.find(Lower(path));
        return it == ids.end() ? std::string() : it->second;
    }
    void Set(const std::string& path, const std::string& id) override { ids[Lower(path)] = id; }
    std::map<std::string, std::string> ids;
};

}  // namespace cachetest
