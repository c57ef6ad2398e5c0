// The engine's local path rules and its look-ups in the profile.
#include <algorithm>

#include "engines/core/LocalPathRules.h"
#include "engines/core/BackupEngine.h"

int CBackupEngine::InspectLocalPath(CHANGEITEM* change) {
    if (!change) return -1;
    const std::string& path = change->changeType == eFCTRenamed ? change->newPath : change->path;
    return InspectLocalPathRules(path, [this](int level, const std::string& text) { WriteLog(text, level); });
}

bool CBackupEngine::SetItemQueueData(const std::string& path, BACKUPITEM* item, const LOCALDIRITEM* entry) {
    if (!item) return false;
    item->rescan = m_bRescanning;
    ITEMQUEUEDATA data{item->directory, item->size, item->modifyTime};
    if (!ReadItemQueueData(path, entry, m_bUseSnapshots, this, &data,
                           [this](int level, const std::string& text) { WriteLog(text, level); })) {
        return false;
    }
    item->directory = data.bDirectory;
    item->size = data.i64Size;
    item->modifyTime = data.iTime;
    item->localPath = path;
    return true;
}

void CBackupEngine::UpdateFriendlySourceNames() {
    if (m_pBackupProfile) ::UpdateFriendlySourceNames(*m_pBackupProfile);
}

bool CBackupEngine::IsSourceItem(const std::string& path) const {
    if (!m_pBackupProfile) return false;
    const auto& sources = m_pBackupProfile->sourceItems;
    return std::find(sources.begin(), sources.end(), path) != sources.end();
}

bool CBackupEngine::IsIncompletePath(const std::string& path) const {
    return std::find(m_lstIncompletePaths.begin(), m_lstIncompletePaths.end(), path) != m_lstIncompletePaths.end();
}

bool CBackupEngine::GetLastKnownId(const std::string& source, LASTKNOWNID& id) const {
    id = LASTKNOWNID{};
    CCritSecLock guard(m_csLastKnownIds);
    if (!m_pBackupProfile) return true;
    const auto found = m_pBackupProfile->lastKnownIds.find(source);
    if (found != m_pBackupProfile->lastKnownIds.end()) id = found->second;
    return true;
}

bool CBackupEngine::SetLastKnownId(const std::string& source, const LASTKNOWNID& id) {
    CCritSecLock guard(m_csLastKnownIds);
    if (m_pBackupProfile) m_pBackupProfile->lastKnownIds[source] = id;
    return true;
}
