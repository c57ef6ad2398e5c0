// The local-folder drive's block loop: a copy read through its stream
// chain and written with holes kept, the owner asked before each block.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/GenericStream.h"
#include "drives/LocalDrive.h"
#include "drives/LocalFs.h"

namespace {

constexpr int kBlockSize = kLocalChainBufferSize;
constexpr auto kSlowPause = std::chrono::milliseconds(500);

constexpr size_t kHoleBlock = 4096;

bool AllZero(const char* bytes, size_t count) {
    return count > 0 && bytes[0] == 0 && std::memcmp(bytes, bytes + 1, count - 1) == 0;
}

// Writes bytes at offset of a fresh file, leaving every whole block of
// zeros as a hole: a sparse file (an image, a database) stays sparse in the
// backup and where it is restored. Each run of blocks that are not all zeros
// goes out in one call, as most files hold no hole at all. The caller fixes
// the length at the end.
bool WriteKeepingHoles(int fd, const char* bytes, size_t count, int64_t& offset, bool& skipped) {
    while (count > 0) {
        // The run of data up to the next whole block of zeros.
        size_t run = 0;
        while (run < count) {
            const size_t intoBlock = static_cast<size_t>((offset + static_cast<int64_t>(run)) %
                                                         static_cast<int64_t>(kHoleBlock));
            const size_t step = std::min(count - run, kHoleBlock - intoBlock);
            if (intoBlock == 0 && step == kHoleBlock && AllZero(bytes + run, step)) break;
            run += step;
        }
        if (run > 0) {
            if (!localfs::WriteAll(fd, bytes, run)) return false;
            offset += static_cast<int64_t>(run);
            bytes += run;
            count -= run;
        }
        // The holes that follow, passed over in one step.
        size_t hole = 0;
        while (count - hole >= kHoleBlock && AllZero(bytes + hole, kHoleBlock)) hole += kHoleBlock;
        if (hole > 0) {
            if (::lseek(fd, static_cast<off_t>(hole), SEEK_CUR) < 0) return false;
            skipped = true;
            offset += static_cast<int64_t>(hole);
            bytes += hole;
            count -= hole;
        }
    }
    return true;
}

}  // namespace

bool CLocalDrive::CopyBlocks(CGenericStream& top, int target, bool restoring,
                             const std::function<int64_t()>& position) {
    const auto bufferSize = static_cast<size_t>(top.GetBufferSize());
    if (m_nCopyBufferSize < bufferSize) {
        m_copyBuffer = std::make_unique_for_overwrite<char[]>(bufferSize);
        m_nCopyBufferSize = bufferSize;
    }
    char* const buffer = m_copyBuffer.get();
    int64_t offset = 0;
    bool skipped = false;
    for (;;) {
        const bool slow = GetSlowRead();
        if (m_pCurrentLocalStream) m_pCurrentLocalStream->SetSlow(slow);
        if (m_pCurrentVssStream) m_pCurrentVssStream->SetSlow(slow);
        if (restoring) {
            if (Ask(eLocalDrivePosition, position()) != 0) return false;
        } else {
            if (Ask(eLocalDriveGoOn, 0) == -1) {
                m_nLastError = eLocalDriveAborted;
                return false;
            }
            Ask(eLocalDrivePosition, position());
        }
        int length = 0;
        if (!top.Read(buffer, &length) || length < 0 || static_cast<size_t>(length) > bufferSize) return false;
        for (int done = 0; done < length;) {
            const int piece = length - done < kBlockSize ? length - done : kBlockSize;
            if (!WriteKeepingHoles(target, buffer + done, static_cast<size_t>(piece), offset, skipped)) {
                m_nLastTargetError = errno;
                return false;
            }
            done += piece;
            if (GetSlowRead()) std::this_thread::sleep_for(kSlowPause);
        }
        if (top.IsEOF()) {
            // A hole at the end is only there once the length says so.
            if (skipped && ::ftruncate(target, static_cast<off_t>(offset)) != 0) {
                m_nLastTargetError = errno;
                return false;
            }
            Ask(eLocalDrivePosition, position());
            return true;
        }
    }
}
