// One run's claims on stored names. Every path that writes a stored copy
// (the folder walk, the change handler, a rescan, a restore's walk) asks
// here first, after its exclusions: a stored name belongs to one source
// path. On a destination that folds names (FAT, exFAT, the services) a
// second source path whose stored name folds onto a claimed one, or onto a
// name below a claimed folder, is refused: the caller counts it as a failed
// file naming both, and never writes or removes anything for it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

class CClaimCheck {
public:
    // Whether source paths still exist: a claim whose source path is gone
    // passes to the next (a file renamed in case goes on in its one copy).
    // Without it a claim lasts for the run.
    using PresentFn = std::function<bool(const std::string& sourcePath)>;

    // Starts a run's claims afresh: folding says whether the destination
    // takes names equal but for case for one; where it does not, every
    // claim is granted and nothing is kept.
    void Reset(bool folding, PresentFn present = {});
    bool Folding() const;

    // True when storedPath may hold sourcePath's copy: unclaimed (then it
    // is claimed), or claimed by sourcePath already. False, with holder set,
    // when another source path holds it or a folder above it; first says
    // whether sourcePath was refused for the first time this run (a twin
    // changed again is counted once).
    bool Claim(const std::string& storedPath, const std::string& sourcePath, std::string* holder = nullptr,
               bool* first = nullptr);
    // Whether a removal of storedPath, asked for sourcePath, leaves alone
    // what another source path holds; the claim is let go when it may.
    bool MayRemove(const std::string& storedPath, const std::string& sourcePath, std::string* holder = nullptr);

private:
    // The holder of a folded stored path's claim, or null.
    const std::string* HolderLocked(const std::string& folded) const;
    bool HeldByOther(const std::string* holder, const std::string& sourcePath) const;

    mutable std::mutex m_lock;
    bool m_folding = false;
    PresentFn m_present;
    // Keyed by the folded stored path's digest: a large tree costs one
    // source path per stored name, not two.
    std::unordered_map<uint64_t, std::string> m_claims;
    std::unordered_set<std::string> m_refused;  // source paths refused so far
};
