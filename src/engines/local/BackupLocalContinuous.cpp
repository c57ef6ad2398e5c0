// The continuous loop of the local backup engine: the engines' shared loop,
// with the run's feeding marked done once the first scan is over.
#include <chrono>
#include <thread>

#include "engines/local/BackupLocal.h"

namespace {

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

bool CBackupLocal::PerformBackup(nsRCDW::CFilesystemWatcher& watcher) {
    ContinuousLoopHooks hooks;
    hooks.stopEvent = &m_hStopEvent;
    hooks.watchEvent = &m_hWatchEvent;
    hooks.firstWalkDone = [this] {
        m_bFeedingDone = true;
        if (m_pBackupLog) m_pBackupLog->Save(false);
    };
    hooks.changePause = m_pfnChangePause ? m_pfnChangePause : SleepMs;
    return RunContinuousLoop(watcher, hooks);
}
