// Listings of a backup's stored folders, made ahead of the scan on threads
// of their own. The scan walks folder by folder on one thread, and in an
// encrypted backup each stored folder's listing opens and decrypts the name
// header of every file in it: the folders the walk comes to next are listed
// meanwhile, so the walk mostly finds its listings made.
//
// A folder is listed ahead only when the scan asks for it (Ahead) before it
// writes anything there; its listing is then what the scan would have read
// itself. At most a bounded number of listings wait at once; one asked for
// beyond that, or not yet begun when the scan needs it, is made by the scan.
//
// Locks: m_lock guards the jobs and the stop flag; a leaf. No listing is
// made while it is held.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drives/DriveTypes.h"

class CLocalDrive;

class CStoredListings {
public:
    // Each thread runs its listings (body) inside this, which readies the
    // thread and its drive first; one that cannot leaves body uncalled and
    // its share to the scan.
    using ThreadWrap = std::function<void(CLocalDrive& drive, const std::function<void()>& body)>;
    // The most listings waiting or made but not taken.
    static constexpr size_t kMostPending = 64;

    CStoredListings(int threads, ThreadWrap wrap);
    // Stops and joins the threads; listings not taken are dropped.
    ~CStoredListings();
    CStoredListings(const CStoredListings&) = delete;
    CStoredListings& operator=(const CStoredListings&) = delete;

    // Lists rel ahead, unless it is asked for already or too many wait.
    void Ahead(const std::string& rel);
    // The listing of rel as drive.ListDirectory gives it: the one made
    // ahead (waited for while it is being made), else made now on drive.
    bool List(CLocalDrive& drive, const std::string& rel, LocalItemList& items);
    // The scan will not take the listing of rel (the folder was left out).
    void Forget(const std::string& rel);

private:
    enum class State { Waiting, Running, Done };
    struct Job {
        State state = State::Waiting;
        bool ok = false;
        bool forgotten = false;  // dropped by its thread when done
        LocalItemList items;
    };
    void Thread(CLocalDrive& drive);

    ThreadWrap m_wrap;
    std::mutex m_lock;
    // Threads wait on m_work, one woken per job; only the scan waits on
    // m_done, and is woken only while it waits.
    std::condition_variable m_work;
    std::condition_variable m_done;
    int m_doneWaiters = 0;
    // Threads waiting for a job: a job asked for while none waits is taken
    // by the next thread to finish, with no wake-up.
    int m_idle = 0;
    std::map<std::string, Job> m_jobs;
    std::deque<std::string> m_waiting;  // in the order asked; may name jobs taken since
    bool m_bStop = false;
    std::vector<std::thread> m_threads;
};
