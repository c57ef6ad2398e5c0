// Critical sections: a recursive mutex and its scoped guard.
#pragma once

#include <mutex>

class CCritSec {
public:
    CCritSec() = default;
    CCritSec(const CCritSec&) = delete;
    CCritSec& operator=(const CCritSec&) = delete;

    void Enter() { m_mutex.lock(); }
    void Leave() { m_mutex.unlock(); }
    bool TryEnter() { return m_mutex.try_lock(); }

private:
    std::recursive_mutex m_mutex;
};

// Enters the section on construction and leaves it on destruction; a guard
// made with no section does nothing.
class CCritSecLock {
public:
    explicit CCritSecLock(CCritSec* cs) : m_cs(cs) {
        if (m_cs) m_cs->Enter();
    }
    explicit CCritSecLock(CCritSec& cs) : CCritSecLock(&cs) {}
    ~CCritSecLock() {
        if (m_cs) m_cs->Leave();
    }
    CCritSecLock(const CCritSecLock&) = delete;
    CCritSecLock& operator=(const CCritSecLock&) = delete;

private:
    CCritSec* m_cs;
};
