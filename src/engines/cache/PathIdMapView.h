// The key/value cache's view of the drives' path-to-id map: the cache's
// UTF-8 paths become the map's UTF-16 keys. A path that is not valid UTF-8
// has no id and stores none.
#pragma once

#include <string>

#include "core/Utils.h"
#include "drives/PathIdMap.h"
#include "engines/cache/IPathIdMap.h"

class CPathIdMapView : public IPathIdMap {
public:
    explicit CPathIdMapView(CPathIdMap& map) : m_map(map) {}

    std::string Get(const std::string& path) const override {
        std::u16string key;
        if (!UTF8ToUnicode(std::string_view(path), key)) return {};
        return m_map.Get(key);
    }
    void Set(const std::string& path, const std::string& id) override {
        std::u16string key;
        if (UTF8ToUnicode(std::string_view(path), key)) m_map.Set(key, id);
    }

private:
    CPathIdMap& m_map;
};
