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
