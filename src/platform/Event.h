// Events: manual or auto reset, waits with a time limit, wait for any.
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

    // Index of the first signalled event, or -1 on time-out.
    static int WaitAny(const std::vector<CEvent*>& events, uint32_t timeoutMs = kInfinite);

private:
    struct Waiter {
        std::mutex m;
        std::condition_variable cv;
        bool woken = false;
    };
    bool TryConsume();  // caller holds m_mutex

    const bool m_manual;
    bool m_signaled;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Waiter*> m_waiters;
};

}  // namespace platform
