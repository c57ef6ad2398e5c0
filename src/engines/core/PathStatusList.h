// Recently handled paths of a continuous run with their status, kept as
// (path, status) pairs and shown as "%s;%d" texts. Paths compare exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/CritSec.h"

class CPathStatusList {
public:
    static constexpr uint64_t kQuietMs = 2000;   // no expiry this soon after an add
    static constexpr uint64_t kClearMs = 10000;  // the list is emptied at most this often

    // tick: milliseconds of a monotonic clock; empty for the system's.
    explicit CPathStatusList(std::function<uint64_t()> tick = {});
    CPathStatusList(const CPathStatusList&) = delete;
    CPathStatusList& operator=(const CPathStatusList&) = delete;

    // keep set: an equal pair already listed is only stamped. keep clear:
    // every pair of the path goes first. Then the pair is appended. False
    // only for an empty path.
    bool Add(const std::string& path, int32_t status, bool keep);
    // Empties the list when the last add is at least 2 s old and the last
    // clear more than 10 s.
    void Expire();
    // The entries as "%s;%d" texts, in order.
    std::vector<std::string> Entries() const;

private:
    using Entry = std::pair<std::string, int32_t>;
    // Guards the entries, the index and the times; a leaf, taken after the
    // engine's m_csCacheInfo.
    mutable CCritSec m_cs;
    // A busy run adds for every item without a quiet pause, so the list
    // grows with the run: the pairs of a path are found through the index,
    // never by a scan of the list.
    std::list<Entry> m_entries;
    std::unordered_map<std::string, std::vector<std::list<Entry>::iterator>> m_byPath;
    uint64_t m_lastClear = 0;
    uint64_t m_lastAdd = 0;
    std::function<uint64_t()> m_tick;
};
