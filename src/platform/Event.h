// Events: manual or auto reset, waits with a time limit, wait for any.
//
// Setting an auto-reset event releases exactly one waiter blocked on it, the
// longest waiting; only when none is blocked does the event stay signalled
// until the next wait. So two quick Sets wake two blocked waiters. Setting a
// manual-reset event signals it until Reset and releases every blocked waiter.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace platform {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

class CEvent {
public:
    explicit CEvent(bool manualReset, bool initialState = false)
        : m_manual(manualReset), m_signaled(initialState) {}
    ~CEvent();
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    void Set();
    void Reset();
    // True when signalled within the time limit (an auto-reset event is
    // reset by the successful wait).
    bool Wait(uint32_t timeoutMs = kInfinite);
    // Signalled right now, without consuming an auto-reset signal.
    bool IsSet() const;
    // How many waits are blocked on this event right now: a Set from now on
    // reaches them. For tests that must know a waiter has blocked.
    size_t BlockedWaiters() const;

    // Index of the first signalled event, or -1 on time-out. Of several
    // auto-reset events only the one whose index is answered is consumed.
    static int WaitAny(const std::vector<CEvent*>& events, uint32_t timeoutMs = kInfinite);

private:
    // A blocked wait, registered with every event it waits for. The first
    // event to release it writes its index; no other may then.
    struct Waiter {
        std::mutex m;
        std::condition_variable cv;
        int released = -1;
    };
    struct Registration {
        Waiter* waiter;
        int index;
    };
    bool TryConsume();  // caller holds m_mutex
    // Releases one registered waiter, or every one; false when none was
    // left to release. Caller holds m_mutex.
    bool Release(bool all);

    const bool m_manual;
    bool m_signaled;
    mutable std::mutex m_mutex;
    std::vector<Registration> m_waiters;  // in the order they began to wait
};

}  // namespace platform
