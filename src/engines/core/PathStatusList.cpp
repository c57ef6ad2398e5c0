#include "engines/core/PathStatusList.h"

#include <algorithm>

#include "platform/Format.h"
#include "platform/Time.h"

CPathStatusList::CPathStatusList(std::function<uint64_t()> tick) : m_tick(std::move(tick)) {
    if (!m_tick) m_tick = [] { return static_cast<uint64_t>(platform::TickMs()); };
}

bool CPathStatusList::Add(const std::string& path, int32_t status, bool keep) {
    if (path.empty()) return false;
    CCritSecLock lock(m_cs);
    if (keep) {
        for (const auto& entry : m_entries) {
            if (entry.first == path && entry.second == status) {
                m_lastAdd = m_tick();
                return true;
            }
        }
    } else {
        m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                       [&](const auto& entry) { return entry.first == path; }),
                        m_entries.end());
    }
    m_entries.emplace_back(path, status);
    m_lastAdd = m_tick();
    return true;
}

void CPathStatusList::Expire() {
    CCritSecLock lock(m_cs);
    const uint64_t now = m_tick();
    if (now - m_lastAdd < kQuietMs) return;
    if (now - m_lastClear > kClearMs) {
        m_entries.clear();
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
