// Setting up an engine's snapshot context and taking the snapshots of its
// sources, one engine at a time across every process of the session.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engines/snapshot/SnapshotFunctions.h"

// Held by whoever takes a snapshot, in every process.
constexpr const char* kSnapshotMutexName = "Local\\Quillmere.Backup.QsBackup.VssCreateSnapshot";

// What the snapshot set-up needs of its engine.
class ISnapshotOwner {
public:
    virtual bool IsStopping() = 0;
    // Snapshots are wanted for this run.
    virtual bool UseSnapshots() = 0;
    // Snapshots are off for the rest of the run.
    virtual void DisableSnapshots() = 0;
    // The calling thread takes on the user's stored identity again; 0 on
    // success, else an error code.
    virtual int ImpersonateUser() = 0;
    // The engine log (levels 0 and 1 pass the engine's filter).
    virtual void WriteSnapshotLog(int level, const std::string& text) = 0;

protected:
    ~ISnapshotOwner() = default;
};

// Fills the table, makes the context into *context and gives it the user's
// process (whose token it reads now). False, logged "m_fQMVSS_Init failed"
// or "Unable to read PID", when a step fails.
bool InitVssFunctions(CSnapshotFunctionTable& table, CBackupVss** context, pid_t userPid, ISnapshotOwner& owner);

// Takes a snapshot for every source while no stop is asked, each under the
// named mutex and as the library itself (the thread stops impersonating),
// then impersonates the user again. A continuous run takes none (true).
// A failed snapshot deletes all made so far, switches snapshots off and
// answers false. A stop while waiting for the mutex skips that source and
// the rest. waitStepMs: how often a wait looks at the stop flag.
bool CreateBackupSnapshots(CSnapshotFunctionTable& table, const std::vector<std::string>& sources, bool continuous,
                           ISnapshotOwner& owner, uint32_t waitStepMs = 1000);
