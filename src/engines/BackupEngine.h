// The engine base every backup and restore engine derives from, as the
// library's engine factory and runner thread drive it, and the server
// services an engine reaches.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "records/BackupProfile.h"
#include "records/PerformanceModel.h"
#include "records/StatusNotification.h"

class CDeviceNotificationMgr;
struct DEVICEINFO;
class UploadThrottleMgr;

// The engine flags: a bit set given to the factory and kept in the engine.
enum eEngineFlag : uint32_t {
    eEngineFlagRestore = 0x001,
    eEngineFlagOnline = 0x002,     // cloud destination (media 5, 6, 7)
    eEngineFlagLocal = 0x010,      // local folder destination (media 3)
    eEngineFlagManual = 0x080,
    eEngineFlagScheduled = 0x100,
    eEngineFlagContinuous = 0x400,  // fed by the file-system watcher
};

// An engine's status record as GetStatus copies it. An iLastError that is
// not 0 or an iProgress of 100 ends a run.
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

// What an engine reaches of the server that made it: the host's status
// callbacks, the hourly throttle refresh and the optimal-speed store. The
// library's backup server implements it.
class IBackupServer : public IHostStatusSink {
public:
    virtual void RefreshUploadThrottleParams() = 0;
    // -1 (no speed found) changes nothing.
    virtual void StoreOptimalUploadSpeed(int speed) = 0;
    // Which runs the throttle limits: 0x1 continuous, 0x2 scheduled, 0x4 manual.
    virtual int ThrottleTarget() const = 0;

protected:
    ~IBackupServer() = default;
};

class CBackupEngine {
public:
    CBackupEngine() = default;
    virtual ~CBackupEngine() = default;
    CBackupEngine(const CBackupEngine&) = delete;
    CBackupEngine& operator=(const CBackupEngine&) = delete;

    // Called on a thread that impersonates the user, with the backup
    // profile's ".json" file or the restore job's file; the engine keeps the
    // device manager. True when the engine is ready to start.
    virtual bool Init(const std::string& profilePath, CDeviceNotificationMgr* deviceMgr);
    // True when the engine's feeding thread was started.
    virtual bool Start();
    // Copies the engine's status; false when it has none.
    virtual bool GetStatus(ENGINESTATUS& status);
    // The online backup engine keeps the library's throttle; the others
    // ignore it.
    virtual void SetUploadThrottleMgr(UploadThrottleMgr* mgr);

    // Device events, on the device monitor's thread; they must return
    // quickly. True when the engine acted on the device (a query: when it
    // lets the device go).
    virtual bool OnDeviceArrival(const DEVICEINFO* device);
    virtual bool OnDeviceRemoval(const DEVICEINFO* device);
    virtual bool OnDeviceQueryRemove(const DEVICEINFO* device);

    // Ends the run (the engine's StopRun) and answers true on success. Any
    // thread may call it, more than once: the first call does the work,
    // later ones wait for it and give its answer. The stop flag is set
    // before the work starts.
    bool Stop();

    // The running-engine count: 0 after construction; the runner thread
    // holds one reference while the engine is in the server's list.
    int AddRef() { return ++m_nRefCount; }
    int Release() { return --m_nRefCount; }
    int RefCount() const { return m_nRefCount; }

    // Set by the factory before Init.
    IBackupServer* m_pServer = nullptr;
    pid_t m_dwUserPid = 0;
    uint32_t m_dwFlags = 0;
    std::string m_strUserId;
    std::string m_strUserName;
    std::vector<std::string> m_vecExclusions;  // backups only

    CDeviceNotificationMgr* m_pDeviceMgr = nullptr;
    std::string m_strProfilePath;
    // The profile a backup engine runs; null for a restore.
    std::unique_ptr<BACKUPPROFILE> m_pBackupProfile;

    // True once a stop has begun.
    std::atomic<bool> m_bStop{false};
    // Asks a running continuous engine to start over.
    std::atomic<bool> m_bRestartRequested{false};
    // The performance gate of scheduled runs; SetPerformanceModel writes its
    // low-performance flag and wakes it.
    CPerformanceModel m_perfModel;

protected:
    // The work of Stop, done once.
    virtual bool StopRun();

private:
    std::atomic<int> m_nRefCount{0};

    std::mutex m_stopLock;
    std::condition_variable m_stopDone;
    enum class StopState { kNone, kRunning, kDone } m_stopState = StopState::kNone;
    std::thread::id m_stopThread;
    bool m_stopResult = false;
};
