#include "core/PipeStream.h"

#include <cstring>
#include <new>
#include <system_error>

CPipeStream::~CPipeStream() { Stop(); }

int CPipeStream::DepthFor(int chunkSize) {
    if (chunkSize < 1) return kMinDepth;
    const int depth = kAheadBytes / chunkSize;
    return depth < kMinDepth ? kMinDepth : depth > kMaxDepth ? kMaxDepth : depth;
}

bool CPipeStream::Start() {
    Stop();
    m_bFailed = false;
    m_bEOF = false;
    if (!m_pInner || m_nBufferSize < 1 || m_pInner->GetBufferSize() < 1) return false;
    m_nChunkSize = m_pInner->GetBufferSize();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (Chunk& left : m_full) m_free.push_back(std::move(left.bytes));
        m_full.clear();
        m_bStop = false;
        m_bProduced = false;
        m_nDepth = static_cast<size_t>(DepthFor(m_nChunkSize));
        try {
            // Buffers of the size the inner stream hands out, kept for the
            // next transfers of that size.
            if (m_nChunkSize != m_nBufferCapacity) m_free.clear();
            m_nBufferCapacity = m_nChunkSize;
            while (m_free.size() < m_nDepth)
                m_free.push_back(std::make_unique_for_overwrite<char[]>(static_cast<size_t>(m_nChunkSize)));
        } catch (const std::bad_alloc&) {
            m_free.clear();
            return false;
        }
    }
    try {
        m_thread = std::thread([this] { Produce(); });
    } catch (const std::system_error&) {
        return false;
    }
    m_bRunning = true;
    return true;
}

void CPipeStream::RequestStop() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_bStop = true;
    }
    m_changed.notify_all();
}

void CPipeStream::Join() {
    if (m_thread.joinable()) m_thread.join();
    if (m_bRunning) {
        m_bRunning = false;
        m_bFailed = true;
    }
}

void CPipeStream::SetBufferSize(int size) {
    if (m_bRunning) m_nBufferSize = size;
    else CGenericStream::SetBufferSize(size);
}

void CPipeStream::Produce() {
    for (;;) {
        Chunk chunk;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            if (m_free.empty()) m_changed.wait(lock, [this] { return m_bStop || m_free.size() >= m_nDepth / 2; });
            if (m_bStop) return;
            chunk.bytes = std::move(m_free.back());
            m_free.pop_back();
        }
        int length = 0;
        chunk.ok = m_pInner->Read(chunk.bytes.get(), &length) && length >= 0 && length <= m_nChunkSize;
        chunk.length = chunk.ok ? length : 0;
        chunk.eof = chunk.ok && m_pInner->IsEOF();
        const bool last = !chunk.ok || chunk.eof;
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_full.push_back(std::move(chunk));
            m_bProduced = last;
            wake = last || m_full.size() >= m_nDepth / 2;
        }
        if (wake) m_changed.notify_all();
        if (last) return;
    }
}

bool CPipeStream::Read(void* buffer, int* length) {
    if (!m_bRunning) return m_pInner && !m_bFailed && m_pInner->Read(buffer, length);
    if (!length || m_bFailed) return false;
    if (m_bEOF) {
        *length = 0;
        return true;
    }
    Chunk chunk;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_full.empty())
            m_changed.wait(lock, [this] { return m_bStop || m_bProduced || m_full.size() >= m_nDepth / 2; });
        if (m_bStop || m_full.empty()) {
            m_bFailed = true;
            return false;
        }
        chunk = std::move(m_full.front());
        m_full.pop_front();
    }
    const bool fits = chunk.ok && chunk.length <= m_nBufferSize;
    if (fits && chunk.length > 0) std::memcpy(buffer, chunk.bytes.get(), static_cast<size_t>(chunk.length));
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_free.push_back(std::move(chunk.bytes));
        wake = m_free.size() >= m_nDepth / 2;
    }
    if (wake) m_changed.notify_all();
    if (!fits) {
        m_bFailed = true;
        return false;
    }
    *length = chunk.length;
    m_bEOF = chunk.eof;
    return true;
}

bool CPipeStream::IsEOF() {
    if (!m_bRunning) return m_pInner && !m_bFailed && m_pInner->IsEOF();
    return m_bEOF;
}
