// Whether the engine's worker threads are throttled now, and the priority a
// throttled or normal worker gets. Throttling is never switched on in this
// system: the state is evaluated at most once a second and stays off, and
// the priorities are only applied when it is on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

class CThreadThrottle {
public:
    // clock: milliseconds of a monotonic clock (default platform::TickMs).
    explicit CThreadThrottle(std::function<int64_t()> clock = {});

    // The throttled flag; evaluated anew when the last evaluation is at
    // least 1000 ms old (or there was none), else the flag as it is.
    bool UpdateThreadThrottling();
    // How many evaluations were made (for tests).
    int Evaluations() const;

private:
    std::function<int64_t()> m_clock;
    mutable std::mutex m_lock;  // guards the evaluation state below; a leaf
    bool m_bThrottled = false;
    bool m_bEvaluated = false;
    int64_t m_lastEvaluation = 0;
    int m_evaluations = 0;
};

// Gives a thread the low (idle I/O class, nice 10) or the normal (best
// effort I/O, nice 0) priority. 0, or the errno value of the first failed
// call.
int SetThreadWorkPriority(pid_t tid, bool low);
