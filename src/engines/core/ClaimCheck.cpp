#include "engines/core/ClaimCheck.h"

#include <string_view>

#include "drives/LocalFolderTraits.h"

namespace {

uint64_t Digest(std::string_view folded) { return std::hash<std::string_view>{}(folded); }

// Whether path is folder or lies below it.
bool IsAtOrBelow(const std::string& path, const std::string& folder) {
    if (path == folder) return true;
    if (folder == "/") return !path.empty() && path[0] == '/';
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

void CClaimCheck::Reset(bool folding, PresentFn present) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_folding = folding;
    m_present = std::move(present);
    m_claims.clear();
    m_refused.clear();
}

bool CClaimCheck::Folding() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_folding;
}

const std::string* CClaimCheck::HolderLocked(const std::string& folded) const {
    const auto found = m_claims.find(Digest(folded));
    return found == m_claims.end() ? nullptr : &found->second;
}

bool CClaimCheck::HeldByOther(const std::string* holder, const std::string& sourcePath) const {
    return holder && *holder != sourcePath && (!m_present || m_present(*holder));
}

bool CClaimCheck::Claim(const std::string& storedPath, const std::string& sourcePath, std::string* holder,
                        bool* first) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_folding) return true;
    const auto refuse = [&](const std::string& by) {
        if (holder) *holder = by;
        const bool inserted = m_refused.insert(sourcePath).second;
        if (first) *first = inserted;
        return false;
    };
    const std::string folded = localfs::FoldedName(storedPath);
    // A folder above it claimed by another source path takes it too: the
    // walk never goes into a refused folder, a change below one is refused.
    for (size_t at = folded.find('/', 1); at != std::string::npos; at = folded.find('/', at + 1)) {
        const std::string* above = HolderLocked(folded.substr(0, at));
        if (above && !IsAtOrBelow(sourcePath, *above) && (!m_present || m_present(*above))) return refuse(*above);
    }
    std::string& slot = m_claims[Digest(folded)];
    if (!slot.empty() && HeldByOther(&slot, sourcePath)) return refuse(slot);
    slot = sourcePath;
    return true;
}

bool CClaimCheck::MayRemove(const std::string& storedPath, const std::string& sourcePath, std::string* holder) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_folding) return true;
    const uint64_t key = Digest(localfs::FoldedName(storedPath));
    const auto found = m_claims.find(key);
    if (found == m_claims.end()) return true;
    if (HeldByOther(&found->second, sourcePath)) {
        if (holder) *holder = found->second;
        return false;
    }
    m_claims.erase(found);
    return true;
}
