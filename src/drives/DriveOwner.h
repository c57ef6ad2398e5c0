// What a cloud drive needs of the engine that owns it. The engines live in
// a higher layer and implement this; a drive made by the destination
// exports has no owner.
#pragma once

#include <string>

#include "core/EngineServices.h"
#include "records/StatusNotification.h"

class IDriveOwner {
public:
    // The owner runs a backup profile, or a restore job (at most one holds).
    virtual bool RunsBackup() const = 0;
    virtual bool RunsRestore() const = 0;
    // The profile's or the restore job's id and media code.
    virtual std::string GetOwnerId() const = 0;
    virtual int GetOwnerMedia() const = 0;
    // The host's status callbacks; null once the library's server is gone.
    virtual IHostStatusSink* GetStatusSink() = 0;
    // The snapshot functions snapshot uploads read through; null for an
    // owner that reads no snapshots.
    virtual CSnapshotFunctions* GetSnapshotFunctions() = 0;

protected:
    ~IDriveOwner() = default;
};
