// What a cloud drive needs of the engine that owns it, and the events it
// reports to it. The engines live in a higher layer and implement this; a
// drive made by the destination exports has no owner.
#pragma once

#include <string>
#include <string_view>

#include "core/EngineServices.h"

class IDriveOwner {
public:
    // The owner runs a backup profile, or a restore job (at most one holds).
    virtual bool RunsBackup() const = 0;
    virtual bool RunsRestore() const = 0;
    // The profile's or the restore job's id and media code.
    virtual std::string GetOwnerId() const = 0;
    virtual int GetOwnerMedia() const = 0;
    // Events: the owner tells the host, the drive only reports.
    // A request ended refused with 401: the user must sign in again.
    // function names the drive callback that saw it.
    virtual void OnAuthorizationNeeded(std::string_view function) = 0;
    // The snapshot functions snapshot uploads read through; null for an
    // owner that reads no snapshots.
    virtual CSnapshotFunctions* GetSnapshotFunctions() = 0;

protected:
    ~IDriveOwner() = default;
};
