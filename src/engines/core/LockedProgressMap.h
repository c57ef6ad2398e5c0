// The bytes done of the file each worker thread is copying, summed for the
// progress percentage. An owner with a single worker thread runs it unlocked.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "platform/CritSec.h"

class CLockedProgressMap {
public:
    explicit CLockedProgressMap(bool locked) : m_lock(locked ? std::make_unique<CCritSec>() : nullptr) {}
    CLockedProgressMap(const CLockedProgressMap&) = delete;
    CLockedProgressMap& operator=(const CLockedProgressMap&) = delete;

    // The calling thread's bytes of its current file.
    void Set(uint32_t threadId, int64_t bytes) {
        CCritSecLock lock(m_lock.get());
        m_values[threadId] = bytes;
    }
    int64_t GetTotal() const {
        CCritSecLock lock(m_lock.get());
        int64_t total = 0;
        for (const auto& [thread, bytes] : m_values) total += bytes;
        return total;
    }

private:
    std::map<uint32_t, int64_t> m_values;
    std::unique_ptr<CCritSec> m_lock;  // guards m_values; a leaf, taken under the status lock
};
