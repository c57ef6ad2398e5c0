// The bytes done of the file each worker thread is copying, summed for the
// progress percentage. An owner with a single worker thread runs it unlocked.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "platform/CritSec.h"

class CLockedProgressMap {
public:
    explicit CLockedProgressMap(bool locked) : m_lock(locked ? std::make_unique<CCritSec>() : nullptr) {}
    CLockedProgressMap(const CLockedProgressMap&) = delete;
    CLockedProgressMap& operator=(const CLockedProgressMap&) = delete;

    // The calling thread's bytes of its current file; fewer than before
    // (0 once a file is done) begin the thread's next file.
    void Set(uint32_t threadId, int64_t bytes) {
        CCritSecLock lock(m_lock.get());
        int64_t& value = m_values[threadId];
        if (bytes < value) m_dropSaid.erase(threadId);
        value = bytes;
    }
    // True the first time for the file the thread is at: a share of the run
    // below the one told (a file that grew while read took more) is said
    // once a file, not once a block.
    bool FirstDropOfFile(uint32_t threadId) {
        CCritSecLock lock(m_lock.get());
        return m_dropSaid.insert(threadId).second;
    }
    int64_t GetTotal() const {
        CCritSecLock lock(m_lock.get());
        int64_t total = 0;
        for (const auto& [thread, bytes] : m_values) total += bytes;
        return total;
    }

private:
    std::map<uint32_t, int64_t> m_values;
    std::set<uint32_t> m_dropSaid;  // threads that said a drop for their current file
    std::unique_ptr<CCritSec> m_lock;  // guards m_values; a leaf, taken under the status lock
};
