// The continuous loop both backup engines run on their feeding thread: the
// sources watched, one full walk, then every change the watcher reports
// handed to the change queue, from which the processing thread makes work
// items. The engines differ only in the hooks.
#include <sys/stat.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/FailureLine.h"
#include "core/Log.h"
#include "engines/core/BackupEngine.h"

namespace {

constexpr int32_t kStatusInfo = 10;
constexpr int32_t kRunLogContinuous = 2;
constexpr uint32_t kDrainPollMs = 100;
constexpr uint32_t kPausePollMs = 100;
constexpr uint32_t kChangePauseMs = 10;
constexpr uint32_t kHandOverRetryMs = 10;

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool CBackupEngine::RunContinuousLoop(::CFilesystemWatcher& watcher, const ContinuousLoopHooks& hooks) {
    if (!m_pBackupProfile || !hooks.stopEvent || !hooks.watchEvent) return false;
    const BACKUPPROFILE& p = *m_pBackupProfile;
    const auto changePause = hooks.changePause ? hooks.changePause : SleepMs;
    const auto pausePoll = hooks.pausePoll ? hooks.pausePoll : SleepMs;
    if (m_pBackupLog) {
        CCritSecLock lock(m_pBackupLog->Lock());
        m_pBackupLog->m_nStatus = kRunLogContinuous;
        m_pBackupLog->AddItemStatus("IDS_GENERIC_BKCONTINUOUS_START", "", kStatusInfo);
        m_pBackupLog->Save(false);
    }
    // A source whose device is not there gets no watch; its device's
    // arrival adds one.
    for (const std::string& source : p.sourceItems) {
        if (!IsProfilePathAvailable(source)) continue;
        LASTKNOWNID id;
        GetLastKnownId(source, id);
        const bool added = IsFolder(source) ? watcher.AddDirectory(source, false) : watcher.AddFile(source, false);
        if (!added) {
            LOG_FAILURE_LINE();
            return false;
        }
    }
    if (!watcher.Start()) {
        LOG_FAILURE_LINE();
        return false;
    }
    if (!ReindexBackup(nullptr)) {
        SetRunError(eEngineErrorInit);
        LOG_FAILURE_LINE();
        return false;
    }
    std::string pending;
    while (!m_bStop && m_pendingPaths.PopFront(pending))
        if (!pending.empty()) ReindexBackup(&pending);
    m_bScanDone = true;
    if (hooks.firstWalkDone) hooks.firstWalkDone();

    // The first walk's work is done before the changes are taken.
    while (m_queue.Count() > 0 && !m_bStop) {
        if (hooks.stopEvent->Wait(kDrainPollMs)) {
            LOG_FAILURE_LINE();
            return false;
        }
    }
    if (m_bStop) return false;
    {
        CCritSecLock lock(m_status.Lock());
        m_status.Publish(eSpecialActionContinuous, "");
        m_status.RaiseProgress(99);
    }
    if (hooks.watching) hooks.watching();

    std::vector<CHANGEITEM> batch;
    for (;;) {
        const int woken = platform::CEvent::WaitAny({hooks.stopEvent, hooks.watchEvent});
        if (woken == 0 || m_bStop || watcher.SourceMissing()) break;
        // Changes gather in the watcher meanwhile.
        while (m_bPaused && !m_bStop) pausePoll(kPausePollMs);
        if (m_bStop) break;
        if (hooks.wokenUp) hooks.wokenUp();
        batch.clear();
        FilesystemChange change;
        while (!m_bStop && watcher.GetNextChange(change)) {
            if (change.action == eFsChangeRescan) {
                m_bRescanning = true;
                const bool rescanned = ReindexBackup(&change.path);
                m_bRescanning = false;
                if (!rescanned) {
                    SetRunError(eEngineErrorInit);
                    LOG_FAILURE_LINE();
                    return false;
                }
                continue;
            }
            AddChangeToQueue(batch, change.path, change.action, change.newPath);
        }
        // What the watcher holds goes over at once, each path's changes
        // merged: a burst is many changes of few kinds.
        CChangeQueue::Coalesce(batch);
        // A batch the queue never takes because the run stops is dropped.
        while (!batch.empty() && !m_changeQueue.AddChanges(batch)) {
            if (hooks.stopEvent->Wait(kHandOverRetryMs)) break;
        }
        // The watcher gathers the next changes meanwhile.
        if (!batch.empty()) changePause(kChangePauseMs);
    }

    if (!watcher.StopMonitoring()) {
        LOG_FAILURE_LINE();
        return false;
    }
    for (const std::string& source : p.sourceItems)
        if (IsProfilePathAvailable(source)) SetLastKnownId(source, LASTKNOWNID{});
    return true;
}
