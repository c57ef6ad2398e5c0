#include "drives/PathIdMap.h"

#include "cloud/GoogleDriveRestApi.h"

std::u16string CPathIdMap::FoldKey(const std::u16string& path) {
    std::u16string key = path;
    for (char16_t& c : key) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return key;
}

void CPathIdMap::Set(const std::u16string& path, const std::string& id) {
    std::u16string key = FoldKey(path);
    CCritSecLock lock(m_cs);
    m_mapPathToId[std::move(key)] = id;
}

std::string CPathIdMap::Get(const std::u16string& path) {
    const std::u16string key = FoldKey(path);
    CCritSecLock lock(m_cs);
    auto it = m_mapPathToId.find(key);
    return it == m_mapPathToId.end() ? std::string() : it->second;
}

std::string CPathIdMap::Exchange(const std::u16string& path, const std::string& id) {
    std::u16string key = FoldKey(path);
    CCritSecLock lock(m_cs);
    std::string& slot = m_mapPathToId[std::move(key)];
    std::string previous = std::move(slot);
    slot = id;
    return previous;
}

bool CPathIdMap::PopSpareId(CGoogleDriveRESTAPI* client, std::string& id) {
    CCritSecLock lock(m_cs);
    if (m_lstSpareIds.empty()) {
        if (!client) return false;
        std::list<std::string> fresh;
        if (!client->GenerateIds(fresh)) return false;
        // An empty text is no id to hand out.
        fresh.remove(std::string());
        m_lstSpareIds.splice(m_lstSpareIds.end(), fresh);
        if (m_lstSpareIds.empty()) return false;
    }
    id = std::move(m_lstSpareIds.front());
    m_lstSpareIds.pop_front();
    return true;
}

std::u16string CPathIdMap::FindLocked(const std::string& id) const {
    for (const auto& [key, value] : m_mapPathToId) {
        if (value == id) return key;
    }
    return {};
}

bool CPathIdMap::FindPathById(const std::string& id, std::u16string& path) {
    CCritSecLock lock(m_cs);
    std::u16string found = FindLocked(id);
    if (!found.empty()) path = std::move(found);
    return !path.empty();
}

std::u16string CPathIdMap::FindPathByIdUnlocked(const std::string& id) {
    // The lock is re-entrant and cheap; taking it keeps a careless caller safe.
    CCritSecLock lock(m_cs);
    return FindLocked(id);
}

void CPathIdMap::Clear() {
    CCritSecLock lock(m_cs);
    auto root = m_mapPathToId.find(u"/");
    const std::string rootId = root == m_mapPathToId.end() ? std::string() : root->second;
    m_mapPathToId.clear();
    if (!rootId.empty()) m_mapPathToId[u"/"] = rootId;
}

std::list<std::u16string> CPathIdMap::TreeKeysLocked(const std::u16string& key) const {
    std::list<std::u16string> keys;
    if (m_mapPathToId.count(key)) keys.push_back(key);
    // Keys below it share the prefix "<key>/" and lie together in key order.
    const std::u16string prefix = key + u"/";
    for (auto it = m_mapPathToId.lower_bound(prefix);
         it != m_mapPathToId.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        keys.push_back(it->first);
    }
    return keys;
}

void CPathIdMap::MoveTree(const std::u16string& from, const std::u16string& to) {
    const std::u16string source = FoldKey(from);
    const std::u16string target = FoldKey(to);
    if (source.empty() || target.empty() || source == u"/" || target == u"/" || source == target) return;
    CCritSecLock lock(m_cs);
    std::list<std::pair<std::u16string, std::string>> moved;
    for (const std::u16string& key : TreeKeysLocked(source)) {
        auto it = m_mapPathToId.find(key);
        moved.emplace_back(target + key.substr(source.size()), it->second);
        m_mapPathToId.erase(it);
    }
    // What stood at the target before is replaced by what moved there.
    for (const std::u16string& key : TreeKeysLocked(target)) m_mapPathToId.erase(key);
    for (auto& [key, id] : moved) m_mapPathToId[std::move(key)] = std::move(id);
}

void CPathIdMap::RemoveTree(const std::u16string& path) {
    const std::u16string key = FoldKey(path);
    if (key.empty() || key == u"/") return;
    CCritSecLock lock(m_cs);
    for (const std::u16string& k : TreeKeysLocked(key)) m_mapPathToId.erase(k);
}
