#include "engines/snapshot/SnapshotSetup.h"

#include <memory>

#include "core/FailureLine.h"
#include "platform/Format.h"
#include "platform/NamedMutex.h"
#include "platform/Token.h"

#define SNAPSHOT_FAILURE_LINE(owner) \
    (owner).WriteSnapshotLog(1, platform::StrFormat("%s failed at line %i.", SOURCE_FILE, __LINE__))

bool InitVssFunctions(CSnapshotFunctionTable& table, CBackupVss** context, pid_t userPid, ISnapshotOwner& owner) {
    FillSnapshotFunctions(table);
    if (!context || !table.m_fQMVSS_Init(context) || !*context) {
        owner.WriteSnapshotLog(0, "m_fQMVSS_Init failed");
        return false;
    }
    if (!table.m_fQMVSS_SetProcessId(*context, userPid)) {
        owner.WriteSnapshotLog(0, "Unable to read PID");
        return false;
    }
    // Reading another user's files needs no privilege to be switched on
    // here: the library runs as root, or reads only what its user can.
    return true;
}

bool CreateBackupSnapshots(CSnapshotFunctionTable& table, const std::vector<std::string>& sources, bool continuous,
                           ISnapshotOwner& owner, uint32_t waitStepMs) {
    if (continuous) return true;
    for (const std::string& source : sources) {
        if (owner.IsStopping()) break;
        if (!owner.UseSnapshots()) continue;
        int error = 0;
        std::unique_ptr<platform::CNamedMutex> mutex =
            platform::CNamedMutex::Create(kSnapshotMutexName, false, nullptr, &error);
        if (!mutex) {
            SNAPSHOT_FAILURE_LINE(owner);
            return false;
        }
        bool owned = false;
        for (;;) {
            const platform::MutexWait wait = mutex->Wait(waitStepMs);
            if (wait == platform::MutexWait::kOwned) {
                owned = true;
                break;
            }
            if (wait == platform::MutexWait::kFailed) {
                SNAPSHOT_FAILURE_LINE(owner);
                return false;
            }
            if (owner.IsStopping()) break;
        }
        // Stopped while another engine took its snapshot: this source and
        // the rest go without one, and nothing is released.
        if (!owned) break;
        platform::RevertToSelf();
        const bool made = table.m_fQMVSS_CreateSnapshot(table.m_pVss, source);
        if (!made) {
            owner.DisableSnapshots();
            table.m_fQMVSS_DeleteSnapshots(table.m_pVss);
        }
        mutex->Release();
        mutex.reset();
        if (!made) {
            owner.ImpersonateUser();
            SNAPSHOT_FAILURE_LINE(owner);
            return false;
        }
    }
    if (owner.ImpersonateUser() != 0) {
        SNAPSHOT_FAILURE_LINE(owner);
        return false;
    }
    return true;
}
