#include "core/ParallelDecryptedStream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/Crypto.h"

namespace {

// Chunks in flight: enough to keep the pool's threads busy while the reader
// hands out, and a fixed number, so memory does not grow with the file.
constexpr size_t kMinSlots = 2;
constexpr size_t kMaxSlots = 16;

}  // namespace

bool DECRYPTJOB::Run(ZLIBSTATES&) {
    ok = DecryptBuffer(cipher.get(), plain.get(), cipherLength, bufferSize, key);
    return ok;
}

CParallelDecryptedStream::CParallelDecryptedStream(CCompressionPool& pool)
    : m_pool(pool), m_format(false, nullptr) {}

CParallelDecryptedStream::~CParallelDecryptedStream() { Abandon(); }

void CParallelDecryptedStream::Abandon() {
    for (size_t i = 0; i < m_nInFlight; ++i) m_pool.Withdraw(m_slots[(m_nOldest + i) % m_slots.size()].job);
    m_nInFlight = 0;
}

void CParallelDecryptedStream::Restart(const uint8_t* key, bool namesInClear) {
    Abandon();
    m_format.Restart(key, namesInClear);
    m_nOldest = 0;
    m_bReadDone = false;
    m_bFailed = false;
}

void CParallelDecryptedStream::SetInner(CGenericStream* inner) {
    CGenericStream::SetInner(inner);
    m_format.SetInner(inner);
}

void CParallelDecryptedStream::SetBufferSize(int size) {
    m_nBufferSize = size;
    m_format.SetBufferSize(size);
}

bool CParallelDecryptedStream::Fail() {
    Abandon();
    m_bFailed = true;
    return false;
}

bool CParallelDecryptedStream::IsEOF() { return !m_bFailed && m_nInFlight == 0 && m_format.IsEOF(); }

bool CParallelDecryptedStream::ReadAhead() {
    const auto capacity = static_cast<size_t>(m_nBufferSize);
    if (m_slots.empty()) {
        const size_t slots = std::clamp(static_cast<size_t>(std::max(m_pool.ThreadCount(), 0)) * 2, kMinSlots, kMaxSlots);
        try {
            m_slots = std::vector<Slot>(slots);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    const size_t count = m_slots.size();
    while (m_nInFlight < count && !m_bReadDone && !m_format.IsEOF()) {
        Slot& slot = m_slots[(m_nOldest + m_nInFlight) % count];
        DECRYPTJOB& job = slot.job;
        if (job.capacity < capacity) {
            try {
                job.cipher = std::make_unique_for_overwrite<uint8_t[]>(capacity);
                job.plain = std::make_unique_for_overwrite<uint8_t[]>(capacity);
            } catch (const std::bad_alloc&) {
                job.capacity = 0;
                return false;
            }
            job.capacity = capacity;
        }
        ++m_nInFlight;
        slot.failed = !m_format.ReadCipherChunk(job.cipher.get(), &job.cipherLength, &job.plainLength);
        slot.empty = !slot.failed && job.cipherLength == 0;
        if (slot.failed) {
            // Handed out as a failure after the chunks before it.
            m_bReadDone = true;
            break;
        }
        if (slot.empty) continue;
        job.key = m_format.Key();
        job.bufferSize = m_nBufferSize;
        m_pool.Submit(job);
    }
    return true;
}

bool CParallelDecryptedStream::Read(void* buffer, int* length) {
    if (!length) return false;
    if (IsEOF()) {
        *length = 0;
        return true;
    }
    if (m_bFailed || !m_pInner || !buffer) return false;
    if (!ReadAhead() || m_nInFlight == 0) return Fail();
    Slot& slot = m_slots[m_nOldest];
    if (slot.failed) return Fail();
    if (!slot.empty && !m_pool.Wait(slot.job, m_states)) return Fail();
    const int plain = slot.empty ? 0 : slot.job.plainLength;
    if (plain > 0) std::memcpy(buffer, slot.job.plain.get(), static_cast<size_t>(plain));
    *length = plain;
    m_nOldest = (m_nOldest + 1) % m_slots.size();
    --m_nInFlight;
    // The next chunks go to the pool while this one is used.
    if (!ReadAhead()) return Fail();
    return true;
}
