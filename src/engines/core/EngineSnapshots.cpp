// The engine's snapshot set-up, its user's identity and its worker threads.
#include <optional>

#include "engines/threads/Impersonation.h"
#include "engines/core/BackupEngine.h"
#include "engines/snapshot/SnapshotSetup.h"

namespace {

// What the snapshot set-up reaches of the engine.
class CEngineSnapshotOwner final : public ISnapshotOwner {
public:
    explicit CEngineSnapshotOwner(CBackupEngine& engine) : m_engine(engine) {}
    bool IsStopping() override { return m_engine.m_bStop; }
    bool UseSnapshots() override { return m_engine.m_bUseSnapshots; }
    void DisableSnapshots() override { m_engine.m_bUseSnapshots = false; }
    int ImpersonateUser() override { return m_engine.ImpersonateUser(); }
    void WriteSnapshotLog(int level, const std::string& text) override { m_engine.WriteLog(text, level); }

private:
    CBackupEngine& m_engine;
};

}  // namespace

bool CBackupEngine::InitVssFunctions(CBackupVss** context) {
    ReadUserToken();
    CEngineSnapshotOwner owner(*this);
    return ::InitVssFunctions(*this, context, m_dwUserPid, owner);
}

bool CBackupEngine::CreateBackupSnapshots() {
    CEngineSnapshotOwner owner(*this);
    const std::vector<std::string> sources = m_pBackupProfile ? m_pBackupProfile->sourceItems : std::vector<std::string>{};
    return ::CreateBackupSnapshots(*this, sources, (m_dwFlags & eEngineFlagContinuous) != 0, owner);
}

void CBackupEngine::ReadUserToken() {
    std::lock_guard<std::mutex> guard(m_userTokenLock);
    m_bUserTokenRead = true;
    GetProcessUserToken(m_dwUserPid, &m_userToken);
}

int CBackupEngine::ImpersonateUser() {
    std::optional<platform::CUserToken> token;
    {
        std::lock_guard<std::mutex> guard(m_userTokenLock);
        // An engine whose Init read no token reads it at its first use, and
        // only then.
        if (!m_bUserTokenRead) {
            m_bUserTokenRead = true;
            GetProcessUserToken(m_dwUserPid, &m_userToken);
        }
        token = m_userToken;
    }
    return ImpersonateUserToken(token, m_dwUserPid);
}

bool CBackupEngine::UpdateThreadThrottling() { return m_throttle.UpdateThreadThrottling(); }
