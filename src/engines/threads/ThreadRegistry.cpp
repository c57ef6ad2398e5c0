/*
 * Keeps a locked map from kernel thread id to thread handle, which a thread fills and clears
 * through a scope guard.
 */
#include "engines/threads/ThreadRegistry.h"

#include <unistd.h>

void CThreadRegistry::Add(pid_t tid, pthread_t handle) {
    CCritSecLock guard(m_csThreads);
    m_mapThreads[tid] = handle;
}

void CThreadRegistry::Remove(pid_t tid) {
    CCritSecLock guard(m_csThreads);
    m_mapThreads.erase(tid);
}

bool CThreadRegistry::Contains(pid_t tid) const {
    CCritSecLock guard(m_csThreads);
    return m_mapThreads.count(tid) != 0;
}

// Copying under the lock lets a caller walk the entries without holding up Add and Remove.
std::map<pid_t, pthread_t> CThreadRegistry::Threads() const {
    CCritSecLock guard(m_csThreads);
    return m_mapThreads;
}

CThreadRegistration::CThreadRegistration(CThreadRegistry& registry) : m_registry(registry), m_tid(::gettid()) {
    m_registry.Add(m_tid, ::pthread_self());
}

CThreadRegistration::~CThreadRegistration() { m_registry.Remove(m_tid); }
