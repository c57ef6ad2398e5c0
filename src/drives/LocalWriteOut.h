// Write-out of a run's files while the run goes on.
//
// A restore of many small files leaves them all to one closing flush; the
// disk then idles while they are made and the run waits on it at the end.
// A thread flushes the file system of the run's folder at every step, so
// the closing flush finds little left. Nothing waits on it and what it finds
// counts for nothing: the closing flush alone says whether the files are on
// the disk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "drives/LocalFs.h"

namespace localfs {

class BackgroundWriteOut {
public:
    // folder, or the nearest folder above it that is there (the run may
    // make it), is opened now; with none there is no thread.
    BackgroundWriteOut(const std::string& folder, std::chrono::milliseconds step);
    ~BackgroundWriteOut();
    BackgroundWriteOut(const BackgroundWriteOut&) = delete;
    BackgroundWriteOut& operator=(const BackgroundWriteOut&) = delete;

    // Ends the thread once a flush in hand is done; from any thread, any
    // number of times.
    void Stop();
    // Whether a thread was started.
    bool Running() const { return m_thread.joinable(); }

private:
    void Loop();

    UniqueFd m_folder;
    const std::chrono::milliseconds m_step;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_bStop = false;
    // Joined by the first Stop under this lock; later ones find it done.
    std::mutex m_joinLock;
    std::thread m_thread;
};

}  // namespace localfs
