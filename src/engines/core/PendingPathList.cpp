#include "engines/core/PendingPathList.h"

#include <algorithm>

void CPendingPathList::Append(const std::string& path) {
    {
        CCritSecLock lock(m_cs);
        m_paths.push_back(path);
    }
    m_event.Set();
}

bool CPendingPathList::PopFront(std::string& path) {
    CCritSecLock lock(m_cs);
    if (m_paths.empty()) return false;
    path = std::move(m_paths.front());
    m_paths.pop_front();
    return true;
}

bool CPendingPathList::Contains(const std::string& path) const {
    CCritSecLock lock(m_cs);
    return std::find(m_paths.begin(), m_paths.end(), path) != m_paths.end();
}

void CPendingPathList::RemoveVolume(const std::string& mountPoint, const std::vector<MOUNTENTRY>& mounts) {
    if (mountPoint.empty()) return;
    CCritSecLock lock(m_cs);
    m_paths.erase(std::remove_if(m_paths.begin(), m_paths.end(),
                                 [&](const std::string& p) { return MountOfPath(mounts, p) == mountPoint; }),
                  m_paths.end());
}

std::vector<std::string> CPendingPathList::Paths() const {
    CCritSecLock lock(m_cs);
    return {m_paths.begin(), m_paths.end()};
}
