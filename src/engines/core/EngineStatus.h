// An engine's status record, its progress JSON, and the record's lock with
// the rules every write follows: iLastError is never written over 103
// (cancelled), progress only rises and stays at 99 or below until the run
// is marked done, and the run is marked done (special action 7, progress
// 100) once.
#pragma once

#include <cstdint>
#include <string>

#include "platform/CritSec.h"
#include "platform/Event.h"

// The record as GetStatus copies it. An iLastError that is not 0 or an
// iProgress of 100 ends a run.
struct ENGINESTATUS {
    std::string strItemName;
    std::string strFileName;
    std::string strTopLevelItem;
    std::string strSpecialActionData;
    int32_t eSpecialAction = 0;
    int32_t eProcessingStatus = 0;
    int64_t i64CurrentFileSize = 0;
    int64_t i64CurrentFilePosition = 0;
    int64_t i64TotalProgress = 0;
    int64_t i64TotalSize = 0;
    int64_t i64FilesRemaining = 0;
    int64_t i64FilesInspected = 0;
    int64_t i64FilesBackedUp = 0;
    int32_t iFilesAutoSkip = 0;
    int32_t iFilesErrors = 0;
    int32_t iLastError = 0;
    int32_t iProgress = 0;
};

// Special actions published to the host.
enum eSpecialActionCode : int32_t {
    eSpecialActionPassphrase = 4,
    eSpecialActionDone = 7,
    eSpecialActionContinuous = 10,
    eSpecialActionDeviceLeaving = 11,
    eSpecialActionDestinationMoved = 12,
};

// Codes of iLastError.
enum eEngineError : int32_t {
    eEngineErrorInit = 100,
    eEngineErrorWorkerThread = 101,
    eEngineErrorListing = 102,
    eEngineErrorCancelled = 103,
    eEngineErrorConnection = 104,       // a transfer lost its connection
    eEngineErrorFlush = 105,            // the copies written could not be flushed to the destination's disk
    eEngineErrorDestinationFull = 107,  // the destination (a restore's target disk) has no room
    eEngineErrorCloudFull = 111,
    eEngineErrorTargetNotWritable = 112,  // a restore's target may not be written (read-only, no permission)
    eEngineErrorNotification = 211,
};

// Phases of eProcessingStatus.
enum eProcessingPhase : int32_t {
    eProcessingSnapshots = 1222,
    eProcessingDestinationHasEntries = 1223,
    eProcessingBeforeScan = 1224,
};

// The record as one compact JSON object of its 17 fields, in record order,
// in out (UTF-16). 0, or 36 when the text came out empty. A string that is
// not valid UTF-8 is written empty. Takes no lock.
int32_t SerializeProgressStatus(const ENGINESTATUS* status, std::u16string& out);

// The record with its lock. Every write goes through these members or
// happens while Lock() is held.
class CStatusRecord {
public:
    CStatusRecord() = default;
    CStatusRecord(const CStatusRecord&) = delete;
    CStatusRecord& operator=(const CStatusRecord&) = delete;

    CCritSec& Lock() const { return m_cs; }
    // The fields; only while holding Lock().
    ENGINESTATUS& Fields() { return m_fields; }
    const ENGINESTATUS& Fields() const { return m_fields; }

    ENGINESTATUS Copy() const;
    // False, changing nothing, while the record holds 103.
    bool SetLastError(int32_t code);
    int32_t LastError() const;
    // Special action 7 and progress 100; true only for the first call.
    bool MarkDone();
    // Raises the progress to percent, at most 99; never lowers it.
    void RaiseProgress(int32_t percent);
    // Publishes a special action (and its data when not empty).
    void Publish(int32_t action, const std::string& data);
    // The progress JSON, built under the lock.
    int32_t Serialize(std::u16string& out) const;
    // Set (auto reset) when the run is marked done or given an error, so
    // that a poller can look at once instead of at its next turn.
    platform::CEvent& Settled() { return m_settled; }

private:
    // Guards m_fields. Only a progress map's lock is taken under it, so it may
    // be taken under any other lock of the engine's.
    mutable CCritSec m_cs;
    ENGINESTATUS m_fields;
    platform::CEvent m_settled{false, false};
};
