// What the key/value cache needs of the engine's path-to-id map: the drives
// own the map, the engine hands the cache a view of it.
#pragma once

#include <string>

class IPathIdMap {
public:
    virtual ~IPathIdMap() = default;
    // The service's id of the path (paths compare lower-cased); empty when unknown.
    virtual std::string Get(const std::string& path) const = 0;
    virtual void Set(const std::string& path, const std::string& id) = 0;
};
