// The local-folder drive's listing of a large folder: the entries are
// looked at ahead on the compression pool, a slice per job, and described
// in their order on the listing's thread. In an encrypted backup every
// stored file is opened and its header read for its name; one thread doing
// that for every file is what a restore of many small files waits on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "core/CompressionPool.h"
#include "drives/LocalDrive.h"
#include "drives/LocalDriveInternal.h"
#include "drives/LocalFs.h"

using namespace localdrive;

namespace {

// Folders with fewer entries are described one by one.
constexpr size_t kPeekAheadFrom = 64;
// Entries looked at ahead at once, and per job. A folder listed ahead
// with more entries has them looked at in slices once it is its turn.
constexpr size_t kPeekBatch = 512;
constexpr size_t kPeekSlice = 16;

}  // namespace

struct CLocalDrive::PeekJob : POOLJOB {
    int folderFd = -1;
    const uint8_t* key = nullptr;
    const std::string* const* names = nullptr;
    PEEKEDENTRY* out = nullptr;
    size_t count = 0;
    bool Run(ZLIBSTATES&) override {
        for (size_t i = 0; i < count; ++i) PeekEntry(folderFd, *names[i], key, out[i]);
        ok = true;
        return true;
    }
};

void CLocalDrive::PeekEntry(int folderFd, const std::string& name, const uint8_t* key, PEEKEDENTRY& out) {
    out.statOk = ::fstatat(folderFd, name.c_str(), &out.st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!out.statOk || !key || !S_ISREG(out.st.st_mode)) return;
    out.opened = true;
    out.fd = localfs::OpenSeenFileForPeekAt(folderFd, name);
    if (!out.fd) return;
    uint8_t buffer[kHeaderPeekSize];
    ssize_t got = 0;
    do {
        got = ::pread(out.fd.Get(), buffer, kHeaderPeekSize, 0);
    } while (got < 0 && errno == EINTR);
    out.got = got;
    // The name is decrypted here too, and the file closed, unless its
    // header reads on past the bytes read.
    bool longer = false;
    out.read = DecodeHeaderName(buffer, got, key, out.real, longer);
    out.named = !longer;
    if (out.named) out.fd.Reset();
    else out.first.assign(buffer, buffer + got);
}

bool CLocalDrive::AheadListing::Run(ZLIBSTATES&) {
    listed = localfs::ListNamesAt(folder.Get(), names);
    if (listed && names.size() <= kPeekBatch) {
        peeked.resize(names.size());
        for (PEEKEDENTRY& entry : peeked) {
            PeekEntry(folder.Get(), names[&entry - peeked.data()], key ? key->bytes : nullptr, entry);
            // A header read on is read whole on the listing's turn: a
            // listing waiting its turn holds no file open.
            if (entry.fd) {
                entry.fd.Reset();
                entry.opened = false;
                entry.first.clear();
            }
        }
    }
    ok = true;
    return true;
}

void CLocalDrive::ListAhead(std::vector<std::string> rels) {
    CCompressionPool* pool = m_pCompressionPool;
    if (!pool || pool->ThreadCount() < 2 || rels.empty()) return;
    std::shared_ptr<SecretKey> key;
    if (m_pKey) {
        key = std::make_shared<SecretKey>();
        std::copy(m_pKey->bytes, m_pKey->bytes + kCipherKeySize, key->bytes);
    }
    // In front of those asked for before: the caller lists these first.
    for (auto rel = rels.rbegin(); rel != rels.rend(); ++rel) {
        auto ahead = std::make_unique<AheadListing>();
        ahead->rel = std::move(*rel);
        ahead->key = key;
        m_ahead.push_front(std::move(ahead));
    }
    StartAhead();
}

void CLocalDrive::StartAhead() {
    CCompressionPool* pool = m_pCompressionPool;
    if (!pool) return;
    // The next few listings in the walk's order are read ahead, on half the
    // pool's threads at most (a restore inflates its large files there
    // too); a few more read ahead before the walk went deeper are kept.
    const size_t window = static_cast<size_t>(std::max(2, pool->ThreadCount() / 2));
    const size_t most = 2 * window;
    const size_t front = std::min(window, m_ahead.size());
    const auto inFront = [&](const AheadListing* listing) {
        for (size_t i = 0; i < front; ++i)
            if (m_ahead[i].get() == listing) return true;
        return false;
    };
    for (size_t i = 0; i < front; ++i) {
        AheadListing& ahead = *m_ahead[i];
        if (ahead.tried) continue;
        if (m_aheadStarted.size() >= most) {
            // One listed later, that no thread is reading now, gives its
            // place; it is read again on its way to the front.
            const auto later = std::find_if(m_aheadStarted.begin(), m_aheadStarted.end(), [&](AheadListing* listing) {
                return !inFront(listing) && pool->TryWithdraw(*listing);
            });
            if (later == m_aheadStarted.end()) break;
            (*later)->Rewind();
            m_aheadStarted.erase(later);
        }
        ahead.tried = true;
        // A folder that cannot be opened now is listed on its turn, and
        // whatever fails is said then.
        Resolved r;
        if (!Resolve(ahead.rel, Create::None, r)) continue;
        ahead.folder = r.leaf.empty() ? std::move(r.parent) : localfs::OpenFolderAt(r.parent.Get(), r.leaf, false);
        if (!ahead.folder) continue;
        ahead.started = true;
        m_aheadStarted.push_back(&ahead);
        pool->Submit(ahead);
    }
}

void CLocalDrive::AheadListing::Rewind() {
    tried = started = listed = false;
    folder.Reset();
    names.clear();
    peeked.clear();
}

void CLocalDrive::DropAhead(AheadListing& ahead) {
    if (!ahead.started) return;
    m_pCompressionPool->Withdraw(ahead);
    ahead.started = false;
    m_aheadStarted.erase(std::find(m_aheadStarted.begin(), m_aheadStarted.end(), &ahead));
}

std::unique_ptr<CLocalDrive::AheadListing> CLocalDrive::TakeAhead(std::string_view rel) {
    const auto found = std::find_if(m_ahead.begin(), m_ahead.end(),
                                    [&](const std::unique_ptr<AheadListing>& a) { return a->rel == rel; });
    if (found == m_ahead.end()) return nullptr;
    // Those before it were passed over: left out, or not walked into.
    for (auto it = m_ahead.begin(); it != found; ++it) DropAhead(**it);
    std::unique_ptr<AheadListing> ahead = std::move(*found);
    m_ahead.erase(m_ahead.begin(), found + 1);
    // A folder that starts a set of its own is read again with its key.
    const bool sameKey =
        ahead->key ? m_pKey && std::equal(m_pKey->bytes, m_pKey->bytes + kCipherKeySize, ahead->key->bytes) : !m_pKey;
    if (!ahead->started || !sameKey) {
        DropAhead(*ahead);
        StartAhead();
        return nullptr;
    }
    StartAhead();
    ZLIBSTATES states;
    m_pCompressionPool->Wait(*ahead, states);
    ahead->started = false;
    m_aheadStarted.erase(std::find(m_aheadStarted.begin(), m_aheadStarted.end(), ahead.get()));
    StartAhead();
    return ahead;
}

void CLocalDrive::ForgetListingsAhead() {
    for (const std::unique_ptr<AheadListing>& ahead : m_ahead) DropAhead(*ahead);
    m_ahead.clear();
}

bool CLocalDrive::DescribeEntries(int folderFd, std::string_view where, const std::vector<const std::string*>& names,
                                  LocalItemList& items, PEEKEDENTRY* const* peekedAhead) {
    const auto describe = [&](const std::string& name, PEEKEDENTRY* peeked) {
        LOCALITEM item;
        const EntryOutcome outcome = DescribeEntry(folderFd, where, name, item, peeked);
        if (outcome == EntryOutcome::Keep) items.push_back(std::move(item));
        if (outcome == EntryOutcome::LeftOut) ++m_nLeftOut;
        return outcome != EntryOutcome::WrongKey;
    };
    if (peekedAhead) {
        for (size_t i = 0; i < names.size(); ++i)
            if (!describe(*names[i], peekedAhead[i])) return false;
        return true;
    }
    CCompressionPool* pool = m_pCompressionPool;
    if (!pool || pool->ThreadCount() < 2 || names.size() < kPeekAheadFrom) {
        for (const std::string* name : names)
            if (!describe(*name, nullptr)) return false;
        return true;
    }
    const size_t batch = std::min(names.size(), kPeekBatch);
    std::vector<PEEKEDENTRY> peeked;
    std::vector<PeekJob> jobs((batch + kPeekSlice - 1) / kPeekSlice);
    // Every job is the listing's again before what it writes to goes,
    // however the listing ends.
    struct Withdraw {
        CCompressionPool& pool;
        std::vector<PeekJob>& jobs;
        ~Withdraw() {
            for (PeekJob& job : jobs) pool.Withdraw(job);
        }
    } const withdraw{*pool, jobs};
    ZLIBSTATES states;
    for (size_t from = 0; from < names.size(); from += batch) {
        const size_t count = std::min(batch, names.size() - from);
        peeked.clear();
        peeked.resize(count);
        for (size_t at = 0; at < count; at += kPeekSlice) {
            PeekJob& job = jobs[at / kPeekSlice];
            job.folderFd = folderFd;
            job.key = m_pKey ? m_pKey->bytes : nullptr;
            job.names = names.data() + from + at;
            job.out = peeked.data() + at;
            job.count = std::min(kPeekSlice, count - at);
            pool->Submit(job);
        }
        for (size_t at = 0; at < count; at += kPeekSlice) {
            pool->Wait(jobs[at / kPeekSlice], states);
            for (size_t i = at; i < std::min(count, at + kPeekSlice); ++i)
                if (!describe(*names[from + i], &peeked[i])) return false;
        }
    }
    return true;
}
