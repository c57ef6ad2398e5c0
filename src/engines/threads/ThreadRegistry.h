// The engine's registry of its worker threads (kernel thread id -> thread
// handle), kept so that a priority can be applied to each of them, and the
// scope guard a worker holds while it runs.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <map>

#include "platform/CritSec.h"

class CThreadRegistry {
public:
    // Adds or replaces the entry of a thread.
    void Add(pid_t tid, pthread_t handle);
    void Remove(pid_t tid);
    bool Contains(pid_t tid) const;
    // A copy of the entries.
    std::map<pid_t, pthread_t> Threads() const;

    // The engine's names for the registry's lock and map; the lock guards the
    // map and is a leaf.
    mutable CCritSec m_csThreads;
    std::map<pid_t, pthread_t> m_mapThreads;
};

// Registers the calling thread when made and takes its entry out when it
// goes, on every way out of the thread's body.
class CThreadRegistration {
public:
    explicit CThreadRegistration(CThreadRegistry& registry);
    ~CThreadRegistration();
    CThreadRegistration(const CThreadRegistration&) = delete;
    CThreadRegistration& operator=(const CThreadRegistration&) = delete;

    pid_t ThreadId() const { return m_tid; }

private:
    CThreadRegistry& m_registry;
    pid_t m_tid;
};
