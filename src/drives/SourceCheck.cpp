#include "drives/SourceCheck.h"

#include "core/Log.h"
#include "drives/LocalFs.h"
#include "platform/LongPath.h"

bool CSourceMark::TakeOpened(int fd) {
    m_taken = fd >= 0 && ::fstat(fd, &m_before) == 0 && S_ISREG(m_before.st_mode);
    return m_taken;
}

bool CSourceMark::TakePath(const std::string& path) {
    m_taken = platform::StatPath(path, &m_before, true) == 0 && S_ISREG(m_before.st_mode);
    return m_taken;
}

bool CSourceMark::Unchanged(const std::string& path) const {
    return !m_taken || localfs::SameFileContent(m_before, path);
}

eCopyAttempt StoreReadWhole(const std::string& local, const std::function<eCopyAttempt()>& attempt) {
    const eCopyAttempt first = attempt();
    if (first != eCopyAttempt::SourceChanged) return first;
    LogMessage(eLogWarning, "Changed while it was read, read again: %s", local.c_str());
    const eCopyAttempt second = attempt();
    if (second == eCopyAttempt::SourceChanged)
        LogMessage(eLogError, "Changed again while it was read, not stored: %s", local.c_str());
    return second;
}
