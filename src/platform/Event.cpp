#include "platform/Event.h"

#include <algorithm>
#include <chrono>

namespace platform {

CEvent::~CEvent() = default;

bool CEvent::TryConsume() {
    if (!m_signaled) return false;
    if (!m_manual) m_signaled = false;
    return true;
}

bool CEvent::Release(bool all) {
    bool any = false;
    for (auto it = m_waiters.begin(); it != m_waiters.end();) {
        Waiter& w = *it->waiter;
        std::lock_guard<std::mutex> wl(w.m);
        if (w.released >= 0) {
            ++it;  // released by another event, leaving soon
            continue;
        }
        w.released = it->index;
        w.cv.notify_one();
        it = m_waiters.erase(it);
        any = true;
        if (!all) break;
    }
    return any;
}

void CEvent::Set() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_manual) {
        m_signaled = true;
        Release(true);
    } else if (!Release(false)) {
        m_signaled = true;
    }
}

void CEvent::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signaled = false;
}

bool CEvent::IsSet() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_signaled;
}

size_t CEvent::BlockedWaiters() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waiters.size();
}

bool CEvent::Wait(uint32_t timeoutMs) { return WaitAny({this}, timeoutMs) == 0; }

int CEvent::WaitAny(const std::vector<CEvent*>& events, uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    Waiter waiter;
    // Take a signalled event, else register with it; stop as soon as one
    // was taken here or released the waiter meanwhile. The waiter's lock
    // makes taking and being released exclusive.
    size_t registered = 0;
    for (; registered < events.size(); ++registered) {
        CEvent& e = *events[registered];
        std::lock_guard<std::mutex> lock(e.m_mutex);
        std::lock_guard<std::mutex> wl(waiter.m);
        if (waiter.released >= 0) break;
        if (e.TryConsume()) {
            waiter.released = static_cast<int>(registered);
            break;
        }
        if (timeoutMs == 0) continue;
        e.m_waiters.push_back({&waiter, static_cast<int>(registered)});
    }
    if (timeoutMs != 0) {
        std::unique_lock<std::mutex> wl(waiter.m);
        const auto released = [&] { return waiter.released >= 0; };
        if (timeoutMs == kInfinite) waiter.cv.wait(wl, released);
        else waiter.cv.wait_until(wl, deadline, released);
    }
    // Once off every list nothing can release the waiter any more; a release
    // that came after the time ran out is taken, not lost.
    for (size_t i = 0; i < registered && i < events.size(); ++i) {
        CEvent& e = *events[i];
        std::lock_guard<std::mutex> lock(e.m_mutex);
        auto& v = e.m_waiters;
        v.erase(std::remove_if(v.begin(), v.end(), [&](const Registration& r) { return r.waiter == &waiter; }),
                v.end());
    }
    std::lock_guard<std::mutex> wl(waiter.m);
    return waiter.released;
}

}  // namespace platform
