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
// Entries looked at ahead at once (their buffers: this many times the
// header's peek size), and per job.
constexpr size_t kPeekBatch = 512;
constexpr size_t kPeekSlice = 16;

}  // namespace

struct CLocalDrive::PeekJob : POOLJOB {
    int folderFd = -1;
    const uint8_t* key = nullptr;
    const std::string* const* names = nullptr;
    PEEKEDENTRY* out = nullptr;
    uint8_t* buffers = nullptr;
    size_t count = 0;
    bool Run(ZLIBSTATES&) override {
        for (size_t i = 0; i < count; ++i)
            PeekEntry(folderFd, *names[i], key, buffers + i * kHeaderPeekSize, out[i]);
        ok = true;
        return true;
    }
};

void CLocalDrive::PeekEntry(int folderFd, const std::string& name, const uint8_t* key, uint8_t* buffer,
                            PEEKEDENTRY& out) {
    out.statOk = ::fstatat(folderFd, name.c_str(), &out.st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!out.statOk || !key || !S_ISREG(out.st.st_mode)) return;
    out.opened = true;
    out.fd = localfs::OpenSeenFileForPeekAt(folderFd, name);
    if (!out.fd) return;
    ssize_t got = 0;
    do {
        got = ::pread(out.fd.Get(), buffer, kHeaderPeekSize, 0);
    } while (got < 0 && errno == EINTR);
    out.first = buffer;
    out.got = got;
    // The name is decrypted here too, and the file closed, unless its
    // header reads on past the bytes read.
    bool longer = false;
    out.read = DecodeHeaderName(buffer, got, key, out.real, longer);
    out.named = !longer;
    if (out.named) out.fd.Reset();
}

bool CLocalDrive::DescribeEntries(int folderFd, std::string_view where, const std::vector<const std::string*>& names,
                                  LocalItemList& items) {
    const auto describe = [&](const std::string& name, PEEKEDENTRY* peeked) {
        LOCALITEM item;
        const EntryOutcome outcome = DescribeEntry(folderFd, where, name, item, peeked);
        if (outcome == EntryOutcome::Keep) items.push_back(std::move(item));
        return outcome != EntryOutcome::WrongKey;
    };
    CCompressionPool* pool = m_pCompressionPool;
    if (!pool || pool->ThreadCount() < 2 || names.size() < kPeekAheadFrom) {
        for (const std::string* name : names)
            if (!describe(*name, nullptr)) return false;
        return true;
    }
    const size_t batch = std::min(names.size(), kPeekBatch);
    if (m_pKey && m_peekBuffers.size() < batch * kHeaderPeekSize) m_peekBuffers.resize(batch * kHeaderPeekSize);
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
            job.buffers = m_pKey ? m_peekBuffers.data() + at * kHeaderPeekSize : nullptr;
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
