// Adds up the size and number of files of a backup's sources on a thread of
// its own, so that a backup can show overall progress while it still walks
// them. Links are never followed, a folder reached twice (by its device and
// inode) is walked once, exclusions compare exactly and the profile's
// filters apply to files.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "records/BackupProfile.h"

class CSourceSizeCalculator {
public:
    static constexpr uint32_t kPauseStepMs = 100;

    // sleep: how a paused walk waits; empty for the system's.
    explicit CSourceSizeCalculator(std::function<void(uint32_t)> sleep = {});
    // Cancels and joins a running walk.
    ~CSourceSizeCalculator();
    CSourceSizeCalculator(const CSourceSizeCalculator&) = delete;
    CSourceSizeCalculator& operator=(const CSourceSizeCalculator&) = delete;

    // Walks a copy of the profile's sources and exclusions on a new thread;
    // when the thread cannot start, done is set at once.
    void Start(const BACKUPPROFILE& profile);
    // The walk itself on the calling thread: 0 when complete, -1 when
    // cancelled (done stays clear).
    int Run(const BACKUPPROFILE& profile);
    // Waits for the thread to end.
    void Join();

    void Stop() { m_bCancel = true; }
    void Pause() { m_bPause = true; }
    void Resume() { m_bPause = false; }

    bool IsDone() const { return m_bDone; }
    // Valid once done.
    int64_t TotalSize() const { return m_i64TotalSize; }
    int64_t FileCount() const { return m_i64FileCount; }
    int ExitCode() const { return m_nExitCode; }
    // Sets the total size to 0, so that a reader takes the totals once.
    void ForgetTotals() { m_i64TotalSize = 0; }

private:
    int64_t WalkDirectory(const std::string& folder, const BACKUPPROFILE& profile);
    bool Excluded(const std::string& path, const BACKUPPROFILE& profile) const;
    // Holds while paused; false when cancelled.
    bool WaitWhilePaused();

    std::thread m_thread;
    std::atomic<int64_t> m_i64TotalSize{0};
    std::atomic<int64_t> m_i64FileCount{0};
    std::atomic<bool> m_bDone{false};
    std::atomic<bool> m_bCancel{false};
    std::atomic<bool> m_bPause{false};
    std::atomic<int> m_nExitCode{0};
    BACKUPPROFILE m_profile;
    std::function<void(uint32_t)> m_sleep;
};
