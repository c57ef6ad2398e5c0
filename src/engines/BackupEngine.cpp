#include "engines/BackupEngine.h"

bool CBackupEngine::Init(const std::string&, CDeviceNotificationMgr* deviceMgr) {
    m_pDeviceMgr = deviceMgr;
    return true;
}

bool CBackupEngine::Start() { return false; }

bool CBackupEngine::GetStatus(ENGINESTATUS&) { return false; }

void CBackupEngine::SetUploadThrottleMgr(UploadThrottleMgr*) {}

bool CBackupEngine::OnDeviceArrival(const DEVICEINFO*) { return false; }

bool CBackupEngine::OnDeviceRemoval(const DEVICEINFO*) { return false; }

bool CBackupEngine::OnDeviceQueryRemove(const DEVICEINFO*) { return true; }

bool CBackupEngine::StopRun() { return false; }

bool CBackupEngine::Stop() {
    std::unique_lock<std::mutex> lock(m_stopLock);
    m_bStop = true;
    if (m_stopState == StopState::kDone) return m_stopResult;
    if (m_stopState == StopState::kRunning) {
        // A stop asked for from inside the stop (a host callback of the
        // stopping thread) cannot wait for itself.
        if (m_stopThread == std::this_thread::get_id()) return false;
        m_stopDone.wait(lock, [this] { return m_stopState == StopState::kDone; });
        return m_stopResult;
    }
    m_stopState = StopState::kRunning;
    m_stopThread = std::this_thread::get_id();
    // The work runs without the lock: it calls the host.
    lock.unlock();
    const bool result = StopRun();
    lock.lock();
    m_stopResult = result;
    m_stopState = StopState::kDone;
    m_stopDone.notify_all();
    return result;
}
