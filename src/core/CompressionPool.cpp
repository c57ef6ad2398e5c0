#include "core/CompressionPool.h"

#include <sched.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "core/Log.h"
#include "core/ParallelCompressedStream.h"

namespace {

// zlib's window (windowBits 15) and the farthest back a match may reach:
// the window less MIN_LOOKAHEAD (MAX_MATCH + MIN_MATCH + 1).
constexpr int kWindow = 32768;
constexpr int kMaxDistance = kWindow - (258 + 3 + 1);
constexpr int kSlideAt = kWindow + kMaxDistance;

static_assert(kMaxWindowPosition == kSlideAt - 1);

// A deflate state reset for a new stream, made when missing.
z_stream* Fresh(ZStreamPtr& stream, bool gzip) {
    if (stream && deflateReset(stream.get()) != Z_OK) stream.reset();
    if (!stream) stream = gzip ? CreateDeflateStream(true) : CreateRawDeflateStream();
    return stream.get();
}

// Primes a raw stream's window with history. deflateSetDictionary takes at
// most a window's worth at a time and starts the window over with a full
// one; a second, shorter part goes on above it, so the position after both
// is the whole history's length.
bool Prime(z_stream* z, const uint8_t* history, int length) {
    if (length <= 0) return true;
    const int firstPart = std::min(length, kWindow);
    if (deflateSetDictionary(z, history, static_cast<uInt>(firstPart)) != Z_OK) return false;
    const int rest = length - firstPart;
    return rest == 0 || deflateSetDictionary(z, history + firstPart, static_cast<uInt>(rest)) == Z_OK;
}

}  // namespace

int WindowPosition(int64_t offset) {
    if (offset < kSlideAt) return static_cast<int>(offset);
    return kMaxDistance + static_cast<int>((offset - kMaxDistance) % kWindow);
}

bool DEFLATEJOB::Run(ZLIBSTATES& states) { return RunDeflateJob(*this, states); }

bool RunDeflateJob(DEFLATEJOB& job, ZLIBSTATES& states) {
    job.ok = false;
    job.outputLength = 0;
    job.pieceCount = 0;
    if (job.inputLength < 0 || job.pieceSize < 1 || !job.output || (job.inputLength > 0 && !job.input) ||
        (!job.first && job.historyLength > kMaxWindowPosition))
        return false;
    z_stream* z = job.first ? Fresh(states.gzip, true) : Fresh(states.raw, false);
    if (!z || (!job.first && !Prime(z, job.history, job.historyLength))) return false;

    // The calls the serial stream makes for this chunk, each into a buffer
    // of one piece: where deflate fills a piece exactly at the end of a sync
    // flush, its next call adds another empty stored block, and so does this.
    z->next_in = const_cast<Bytef*>(job.input);
    z->avail_in = static_cast<uInt>(job.inputLength);
    const int flush = job.last ? Z_FINISH : Z_SYNC_FLUSH;
    const auto piece = static_cast<size_t>(job.pieceSize);
    for (;;) {
        if (job.pieceCount == DEFLATEJOB::kMaxPieces || job.outputCapacity - job.outputLength < piece) return false;
        z->next_out = job.output + job.outputLength;
        z->avail_out = static_cast<uInt>(piece);
        const int rc = deflate(z, flush);
        if (rc == Z_STREAM_ERROR) return false;
        const int produced = job.pieceSize - static_cast<int>(z->avail_out);
        job.outputLength += static_cast<size_t>(produced);
        job.pieces[job.pieceCount++] = produced;
        const bool pending = z->avail_out == 0 && !(job.last && rc == Z_STREAM_END);
        if (pending) continue;
        if (z->avail_in != 0) return false;
        if (job.last ? rc != Z_STREAM_END : (rc != Z_OK && rc != Z_BUF_ERROR)) return false;
        break;
    }
    job.crc = static_cast<uint32_t>(crc32(0L, job.input, static_cast<uInt>(job.inputLength)));
    job.ok = true;
    return true;
}

int CCompressionPool::UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int cores = 0;
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) cores = CPU_COUNT(&set);
    if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::max(cores, 1);
}

CCompressionPool::CCompressionPool(int threads) {
    for (int i = 0; i < threads; ++i) {
        try {
            m_threads.emplace_back([this] { ThreadBody(); });
        } catch (const std::system_error& e) {
            // Fewer threads still work: owners run what none takes.
            LogMessage(eLogWarning, "The compression pool starts %d of %d threads: %s", i, threads, e.what());
            break;
        }
    }
}

CCompressionPool::~CCompressionPool() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_bStop = true;
    }
    m_work.notify_all();
    for (std::thread& t : m_threads) t.join();
}

void CCompressionPool::Started() {
    ++m_nRunning;
    m_nPeakRunning = std::max(m_nPeakRunning, m_nRunning);
}

void CCompressionPool::ThreadBody() {
    ZLIBSTATES states;
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        m_work.wait(lock, [this] { return m_bStop || !m_queue.empty(); });
        if (m_bStop) return;
        POOLJOB* job = m_queue.front();
        m_queue.pop_front();
        job->state = POOLJOB::State::Running;
        Started();
        lock.unlock();
        job->Run(states);
        lock.lock();
        job->state = POOLJOB::State::Done;
        --m_nRunning;
        m_done.notify_all();
    }
}

bool CCompressionPool::Unqueue(POOLJOB& job) {
    if (job.state != POOLJOB::State::Queued) return false;
    m_queue.erase(std::find(m_queue.begin(), m_queue.end(), &job));
    job.state = POOLJOB::State::Idle;
    return true;
}

void CCompressionPool::Submit(POOLJOB& job, bool ahead) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        job.state = POOLJOB::State::Queued;
        if (ahead) m_queue.push_front(&job);
        else m_queue.push_back(&job);
    }
    m_work.notify_one();
}

bool CCompressionPool::Wait(POOLJOB& job, ZLIBSTATES& states) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (Unqueue(job)) {
        job.state = POOLJOB::State::Running;
        Started();
        lock.unlock();
        job.Run(states);
        lock.lock();
        job.state = POOLJOB::State::Done;
        --m_nRunning;
        return job.ok;
    }
    m_done.wait(lock, [&job] { return job.state != POOLJOB::State::Running; });
    return job.state == POOLJOB::State::Done && job.ok;
}

void CCompressionPool::Withdraw(POOLJOB& job) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (Unqueue(job)) return;
    m_done.wait(lock, [&job] { return job.state != POOLJOB::State::Running; });
}

bool CCompressionPool::TryWithdraw(POOLJOB& job) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (job.state == POOLJOB::State::Running) return false;
    Unqueue(job);
    return true;
}

bool CCompressionPool::IsDone(const POOLJOB& job) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return job.state == POOLJOB::State::Done;
}

bool CCompressionPool::TakeBusyPlace() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_nBusyPlacesTaken >= std::max(1, ThreadCount() / 4)) return false;
    ++m_nBusyPlacesTaken;
    return true;
}

void CCompressionPool::GiveBusyPlace() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_nBusyPlacesTaken > 0) --m_nBusyPlacesTaken;
}

bool CCompressionPool::TakeRun() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_nRunsTaken >= RunBudget()) return false;
    ++m_nRunsTaken;
    return true;
}

int CCompressionPool::RunsTaken() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_nRunsTaken;
}

void CCompressionPool::GiveRun() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_nRunsTaken > 0) --m_nRunsTaken;
}

int CCompressionPool::PeakRunning() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_nPeakRunning;
}

bool CCompressionPool::WritesSerialBytes() {
    std::call_once(m_checked, [this] {
        m_bWritesSerialBytes = ParallelDeflateMatchesSerial(*this);
        if (!m_bWritesSerialBytes)
            LogMessage(eLogWarning, "zlib deflates chunks apart into other bytes than in one stream: large files "
                                    "are compressed on one thread");
    });
    return m_bWritesSerialBytes;
}
