// The continuous loop of the online engine: the engines' shared loop, with
// the cached folder records read afresh for the changes and the throttle's
// statistics handed over every 7 hours.
#include "cloud/UploadThrottle.h"
#include "engines/online/OnlineEngine.h"

namespace {

constexpr uint64_t kStatisticsPeriodMs = 25200000;

}  // namespace

bool CBackupOnlineEngine::PerformBackup(nsRCDW::CFilesystemWatcher& watcher) {
    ContinuousLoopHooks hooks;
    hooks.stopEvent = &m_hStopEvent;
    hooks.watchEvent = &m_hWatchEvent;
    hooks.watching = [this] {
        CCritSecLock lock(m_csCacheInfo);
        m_mapCacheInfo.clear();
    };
    hooks.wokenUp = [this] { SendStatisticsIfDue(); };
    hooks.changePause = [this](uint32_t ms) { SleepMs(ms); };
    hooks.pausePoll = hooks.changePause;
    return RunContinuousLoop(m_pScriptedWatcher ? *m_pScriptedWatcher : watcher, hooks);
}

void CBackupOnlineEngine::SendStatisticsIfDue() {
    if (!m_pUploadThrottleMgr) return;
    const uint64_t now = Tick();
    if (now < m_i64LastStatisticsTick || now - m_i64LastStatisticsTick < kStatisticsPeriodMs) return;
    m_i64LastStatisticsTick = now;
    m_pUploadThrottleMgr->SendStatistics("Sending default profile throttle informations to server.");
}
