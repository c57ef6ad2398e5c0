/*
 * Keeps a throttling flag that is refreshed at most once a second under a mutex, and sets the I/O
 * and CPU priority of one thread by its kernel id.
 */
#include "engines/threads/ThreadThrottle.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Time.h"

namespace {

// The kernel's I/O priority encoding (linux/ioprio.h).
constexpr int kIoprioWhoProcess = 1;  // a thread id names one thread
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioClassIdle = 3;

}  // namespace

CThreadThrottle::CThreadThrottle(std::function<int64_t()> clock)
    : m_clock(clock ? std::move(clock) : std::function<int64_t()>(platform::TickMs)) {}

bool CThreadThrottle::UpdateThreadThrottling() {
    std::lock_guard<std::mutex> guard(m_lock);
    const int64_t now = m_clock();
    // After an evaluation at 5000 ms, a call at 5999 returns the kept flag and one at 6000
    // evaluates again.
    if (m_bEvaluated && now - m_lastEvaluation < 1000) return m_bThrottled;
    m_bEvaluated = true;
    m_lastEvaluation = now;
    ++m_evaluations;
    // Nothing switches throttling on: the registered threads keep their
    // priority (SetThreadWorkPriority would change it).
    m_bThrottled = false;
    return m_bThrottled;
}

int CThreadThrottle::Evaluations() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_evaluations;
}

int SetThreadWorkPriority(pid_t tid, bool low) {
    const int ioClass = low ? kIoprioClassIdle : kIoprioClassBestEffort;
    const int ioLevel = low ? 0 : 4;
    // Low packs to (3 << 13) | 0 = 24576, normal to (2 << 13) | 4 = 16388. A failure here returns
    // before the nice value is touched.
    if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, (ioClass << kIoprioClassShift) | ioLevel) != 0) return errno;
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), low ? 10 : 0) != 0) return errno;
    return 0;
}
