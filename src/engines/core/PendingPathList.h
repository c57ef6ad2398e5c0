// Source paths waiting to be scanned again after their volume came back.
// Appending sets the event (manual reset, never reset by the list) that
// wakes the feeding thread.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "core/MountTable.h"
#include "platform/CritSec.h"
#include "platform/Event.h"

class CPendingPathList {
public:
    CPendingPathList() = default;
    CPendingPathList(const CPendingPathList&) = delete;
    CPendingPathList& operator=(const CPendingPathList&) = delete;

    void Append(const std::string& path);
    // Takes the oldest path; false when none.
    bool PopFront(std::string& path);
    // Exact (case-sensitive) comparison.
    bool Contains(const std::string& path) const;
    // Drops every path whose volume (mount point in the table) is the given
    // one; the rest keep their order.
    void RemoveVolume(const std::string& mountPoint, const std::vector<MOUNTENTRY>& mounts);
    std::vector<std::string> Paths() const;

    platform::CEvent& Event() { return m_event; }

private:
    mutable CCritSec m_cs;  // guards m_paths; a leaf (the event is set after it)
    std::deque<std::string> m_paths;
    platform::CEvent m_event{true, false};
};
