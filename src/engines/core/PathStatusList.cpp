#include "engines/core/PathStatusList.h"

#include "platform/Format.h"
#include "platform/Time.h"

CPathStatusList::CPathStatusList(std::function<uint64_t()> tick) : m_tick(std::move(tick)) {
    if (!m_tick) m_tick = [] { return static_cast<uint64_t>(platform::TickMs()); };
}

bool CPathStatusList::Add(const std::string& path, int32_t status, bool keep) {
    if (path.empty()) return false;
    CCritSecLock lock(m_cs);
    auto& pairs = m_byPath[path];
    if (keep) {
        for (const auto& entry : pairs) {
            if (entry->second == status) {
                m_lastAdd = m_tick();
                return true;
            }
        }
    } else {
        for (const auto& entry : pairs) m_entries.erase(entry);
        pairs.clear();
    }
    pairs.push_back(m_entries.emplace(m_entries.end(), path, status));
    m_lastAdd = m_tick();
    return true;
}

void CPathStatusList::Expire() {
    CCritSecLock lock(m_cs);
    const uint64_t now = m_tick();
    if (now - m_lastAdd < kQuietMs) return;
    if (now - m_lastClear > kClearMs) {
        m_entries.clear();
        m_byPath.clear();
        m_lastClear = now;
    }
}

std::vector<std::string> CPathStatusList::Entries() const {
    CCritSecLock lock(m_cs);
    std::vector<std::string> texts;
    texts.reserve(m_entries.size());
    for (const auto& [path, status] : m_entries) texts.push_back(platform::StrFormat("%s;%d", path.c_str(), status));
    return texts;
}
