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

void CEvent::Set() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signaled = true;
    if (m_manual) m_cv.notify_all(); else m_cv.notify_one();
    for (Waiter* w : m_waiters) {
        std::lock_guard<std::mutex> wl(w->m);
        w->woken = true;
        w->cv.notify_one();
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

bool CEvent::Wait(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (timeoutMs == kInfinite) {
        m_cv.wait(lock, [this] { return m_signaled; });
    } else if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_signaled; })) {
        return false;
    }
    TryConsume();
    return true;
}

int CEvent::WaitAny(const std::vector<CEvent*>& events, uint32_t timeoutMs) {
    Waiter waiter;
    for (CEvent* e : events) {
        std::lock_guard<std::mutex> lock(e->m_mutex);
        e->m_waiters.push_back(&waiter);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int result = -1;
    for (;;) {
        for (size_t i = 0; i < events.size() && result < 0; ++i) {
            std::lock_guard<std::mutex> lock(events[i]->m_mutex);
            if (events[i]->TryConsume()) result = static_cast<int>(i);
        }
        if (result >= 0) break;
        std::unique_lock<std::mutex> wl(waiter.m);
        if (timeoutMs == kInfinite) {
            waiter.cv.wait(wl, [&] { return waiter.woken; });
        } else if (!waiter.cv.wait_until(wl, deadline, [&] { return waiter.woken; })) {
            break;
        }
        waiter.woken = false;
    }
    for (CEvent* e : events) {
        std::lock_guard<std::mutex> lock(e->m_mutex);
        auto& v = e->m_waiters;
        v.erase(std::remove(v.begin(), v.end(), &waiter), v.end());
    }
    return result;
}

}  // namespace platform
