#include "core/ParallelInflatedStream.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "core/CompressedStream.h"

namespace {

constexpr size_t kWindow = 32768;
// A run ends at the first mark this far into it, or at its last mark once
// it holds the most marks or the most input; its output per pass may not
// grow past the last figure. A backup marks every 64 KiB of input, so its
// runs stay far below it.
constexpr size_t kRunInput = 192 * 1024;
constexpr int kRunMarks = 8;
constexpr size_t kMaxRunInput = 4 * 1024 * 1024;
constexpr size_t kMaxRunOutput = 4 * 1024 * 1024;
constexpr size_t kRunOutputGoal = 256 * 1024;
constexpr size_t kMinSlots = 2;
constexpr size_t kMaxSlots = 16;
constexpr int kGzipTrailer = 8;
constexpr uint8_t kMark[4] = {0x00, 0x00, 0xFF, 0xFF};

// The two made-up windows: window position j gives its low byte in the
// first, and its high 7 bits with the low bit flipped in the second, so the
// two differ at every position and together name it.
struct MadeUpWindows {
    std::array<uint8_t, kWindow> a{};
    std::array<uint8_t, kWindow> b{};
    MadeUpWindows() {
        for (size_t j = 0; j < kWindow; ++j) {
            a[j] = static_cast<uint8_t>(j & 0xFF);
            b[j] = static_cast<uint8_t>(((j >> 8) << 1) | ((j & 1) ^ 1));
        }
    }
};

const MadeUpWindows& Windows() {
    static const MadeUpWindows windows;
    return windows;
}

// A state reset for a new stream, made when missing.
z_stream* FreshInflate(ZStreamPtr& stream, bool gzip) {
    if (stream && inflateReset(stream.get()) != Z_OK) stream.reset();
    if (!stream) stream = gzip ? CreateInflateStream(true) : CreateRawInflateStream();
    return stream.get();
}

// One pass over the run's input into out.
bool Pass(z_stream* z, const std::vector<uint8_t>& input, size_t expected, RUNBYTES& out, INFLATEJOB::End& end,
          size_t& leftOver) {
    z->next_in = const_cast<Bytef*>(input.data());
    z->avail_in = static_cast<uInt>(input.size());
    out.size = 0;
    if (!out.Reserve(std::clamp(expected ? expected : input.size() * 4, size_t{65536}, kMaxRunOutput))) return false;
    for (;;) {
        // Grown by half: a guess that fell short is near the size needed.
        if (out.size == out.capacity &&
            (out.capacity >= kMaxRunOutput ||
             !out.Reserve(std::min(kMaxRunOutput, out.capacity + out.capacity / 2))))
            return false;
        z->next_out = out.data.get() + out.size;
        z->avail_out = static_cast<uInt>(out.capacity - out.size);
        const int rc = inflate(z, Z_SYNC_FLUSH);
        out.size = out.capacity - z->avail_out;
        if (rc == Z_STREAM_END) {
            end = INFLATEJOB::End::Stream;
            leftOver = z->avail_in;
            return true;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
        if (z->avail_in == 0 && z->avail_out != 0) {
            // zlib tells 128 for "at a block's start" with no bits of the
            // last byte left over and no last block begun.
            end = z->data_type == 128 ? INFLATEJOB::End::Block : INFLATEJOB::End::Other;
            leftOver = 0;
            return true;
        }
    }
}

// The last index where a and b differ, or -1.
int64_t LastDifference(const uint8_t* a, const uint8_t* b, size_t length) {
    size_t i = length;
    while (i >= 8) {
        uint64_t x = 0, y = 0;
        std::memcpy(&x, a + i - 8, 8);
        std::memcpy(&y, b + i - 8, 8);
        if (x != y) break;
        i -= 8;
    }
    while (i > 0) {
        --i;
        if (a[i] != b[i]) return static_cast<int64_t>(i);
    }
    return -1;
}

void PutBack(std::vector<uint8_t>& to, const uint8_t* bytes, size_t length) {
    to.insert(to.end(), bytes, bytes + length);
}

}  // namespace

void MAPPEDBYTESFREE::operator()(uint8_t* bytes) const {
    if (bytes) ::munmap(bytes, length);
}

bool RUNBYTES::Reserve(size_t n) {
    if (n <= capacity) return true;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    n = (n + page - 1) / page * page;
    void* mapped = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return false;
    std::unique_ptr<uint8_t, MAPPEDBYTESFREE> bigger(static_cast<uint8_t*>(mapped), MAPPEDBYTESFREE{n});
    if (size > 0) std::memcpy(bigger.get(), data.get(), size);
    data = std::move(bigger);
    capacity = n;
    return true;
}

bool FillFromWindow(INFLATEJOB& job, const std::vector<uint8_t>& window, size_t from, size_t to) {
    to = std::min(to, static_cast<size_t>(job.lastFromWindow + 1));
    // Window position j stands for window[j - missing]; the positions below
    // lie before the file's start, which a sound stream never reaches back to.
    const size_t missing = kWindow - window.size();
    uint8_t* a = job.outputA.data.get();
    const uint8_t* b = job.outputB.data.get();
    for (size_t i = from; i < to; ++i) {
        if (a[i] == b[i]) continue;
        const size_t j = (static_cast<size_t>(b[i] >> 1) << 8) | a[i];
        if (j < missing) return false;
        a[i] = window[j - missing];
    }
    return true;
}

bool INFLATEJOB::Run(ZLIBSTATES& states) {
    ok = false;
    if (phase == Phase::Fill) {
        if (!first && !FillFromWindow(*this, window, 0, fillEnd)) return false;
        crc = static_cast<uint32_t>(crc32(0L, outputA.data.get(), static_cast<uInt>(outputA.size)));
        ok = true;
        return true;
    }
    end = End::Other;
    leftOver = 0;
    lastFromWindow = -1;
    outputB.size = 0;
    if (first) {
        z_stream* z = FreshInflate(states.inflateGzip, true);
        if (!z || !Pass(z, input, expectedOutput, outputA, end, leftOver)) return false;
    } else {
        const MadeUpWindows& windows = Windows();
        End endB = End::Other;
        size_t leftB = 0;
        z_stream* z = FreshInflate(states.inflateRaw, false);
        if (!z || inflateSetDictionary(z, windows.a.data(), kWindow) != Z_OK ||
            !Pass(z, input, expectedOutput, outputA, end, leftOver))
            return false;
        z = FreshInflate(states.inflateRaw, false);
        if (!z || inflateSetDictionary(z, windows.b.data(), kWindow) != Z_OK ||
            !Pass(z, input, outputA.size + 1, outputB, endB, leftB))
            return false;
        // The passes read the same codes: anything else is zlib's fault.
        if (endB != end || leftB != leftOver || outputB.size != outputA.size) return false;
        lastFromWindow = LastDifference(outputA.data.get(), outputB.data.get(), outputA.size);
    }
    ok = end != End::Other;
    return ok;
}

CParallelInflatedStream::CParallelInflatedStream(CCompressionPool& pool) : m_pool(pool) {
    m_crc = crc32(0L, Z_NULL, 0);
}

CParallelInflatedStream::~CParallelInflatedStream() { Abandon(); }

void CParallelInflatedStream::Abandon() {
    for (size_t i = 0; i < m_nInFlight; ++i) m_pool.Withdraw(m_slots[(m_nOldest + i) % m_slots.size()]);
    m_nInFlight = 0;
    m_nAdvanced = 0;
    m_bOldestReady = false;
    m_nOutLeft = 0;
    GiveBackIdleSlots();
}

void CParallelInflatedStream::GiveBackIdleSlots() {
    const size_t count = m_slots.size();
    for (size_t i = 0; i < count; ++i) {
        // Slots in flight run from the oldest on; no thread touches the others.
        if ((i + count - m_nOldest) % count < m_nInFlight) continue;
        if (m_runTaken[i]) {
            m_pool.GiveRun();
            m_runTaken[i] = false;
        }
        INFLATEJOB& job = m_slots[i];
        std::vector<uint8_t>().swap(job.input);
        std::vector<uint8_t>().swap(job.window);
        job.outputA = RUNBYTES{};
        job.outputB = RUNBYTES{};
    }
}

size_t CParallelInflatedStream::ExpectedOutput(size_t input) const {
    if (m_nLastInput == 0) return 0;
    const double ratio = static_cast<double>(m_nLastOutput) / static_cast<double>(m_nLastInput);
    // An eighth more than the last ratio gives, and a little for short runs.
    return static_cast<size_t>(static_cast<double>(input) * ratio * 1.125) + 4096;
}

void CParallelInflatedStream::Restart() {
    Abandon();
    m_pending.clear();
    m_nPendingStart = 0;
    m_bInnerDone = false;
    m_bCutStopped = false;
    m_nOldest = 0;
    m_nRuns = 0;
    m_window.clear();
    m_nTotalOut = 0;
    m_crc = crc32(0L, Z_NULL, 0);
    m_bPlain = false;
    m_bPlainAfterRuns = false;
    m_plain.reset();
    m_held.clear();
    m_nHeldStart = 0;
    m_bStreamEnd = false;
    m_bEndAfterOldest = false;
    m_bFailed = false;
    m_nParallelRuns = 0;
    m_nLastInput = m_nLastOutput = 0;
}

bool CParallelInflatedStream::Fail() {
    Abandon();
    m_bFailed = true;
    return false;
}

bool CParallelInflatedStream::IsEOF() { return m_bStreamEnd && !m_bFailed; }

bool CParallelInflatedStream::ReadInner(std::vector<uint8_t>& to) {
    const auto size = static_cast<size_t>(std::max(m_nBufferSize, m_pInner->GetBufferSize()));
    const size_t at = to.size();
    try {
        to.resize(at + size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    int got = 0;
    const bool ok = m_pInner->Read(to.data() + at, &got) && got >= 0 && static_cast<size_t>(got) <= size;
    to.resize(ok ? at + static_cast<size_t>(got) : at);
    if (ok && m_pInner->IsEOF()) m_bInnerDone = true;
    // An inner stream that gives nothing and goes on would never end.
    return ok && (got > 0 || m_bInnerDone);
}

CParallelInflatedStream::Cut CParallelInflatedStream::CutRun(std::vector<uint8_t>& run) {
    run.clear();
    // What earlier runs took goes, once it is the larger part.
    if (m_nPendingStart > 0 && m_nPendingStart * 2 >= m_pending.size()) {
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(m_nPendingStart));
        m_nPendingStart = 0;
    }
    size_t scan = m_nPendingStart;
    size_t lastCut = 0;  // 0: no mark seen yet
    int marks = 0;
    const auto take = [&](size_t end, Cut cut) {
        run.assign(m_pending.begin() + static_cast<std::ptrdiff_t>(m_nPendingStart),
                   m_pending.begin() + static_cast<std::ptrdiff_t>(end));
        m_nPendingStart = end;
        return cut;
    };
    for (;;) {
        while (m_pending.size() - scan >= sizeof kMark) {
            const void* found = memmem(m_pending.data() + scan, m_pending.size() - scan, kMark, sizeof kMark);
            if (!found) {
                scan = m_pending.size() - (sizeof kMark - 1);
                break;
            }
            const size_t end = static_cast<size_t>(static_cast<const uint8_t*>(found) - m_pending.data()) + sizeof kMark;
            scan = end;
            lastCut = end;
            // Well-compressed runs end sooner, at the output the last run's
            // ratio foretells: their outputs are what a run costs in memory.
            if (end - m_nPendingStart >= kRunInput || ++marks >= kRunMarks ||
                (m_nLastInput > 0 && ExpectedOutput(end - m_nPendingStart) >= kRunOutputGoal))
                return take(end, Cut::Run);
        }
        if (m_pending.size() - m_nPendingStart >= kMaxRunInput) {
            if (lastCut) return take(lastCut, Cut::Run);
            // No mark: the rest is not cut.
            return take(m_pending.size(), Cut::Uncut);
        }
        if (m_bInnerDone) return take(m_pending.size(), m_pending.size() > m_nPendingStart ? Cut::Run : Cut::Nothing);
        if (!ReadInner(m_pending)) return Cut::Failed;
    }
}

bool CParallelInflatedStream::ReadAhead() {
    if (m_slots.empty()) {
        const size_t slots =
            std::clamp(static_cast<size_t>(std::max(m_pool.ThreadCount(), 0)) + 4, kMinSlots, kMaxSlots);
        try {
            m_slots = std::vector<INFLATEJOB>(slots);
            m_runTaken.assign(slots, false);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    const size_t count = m_slots.size();
    while (m_nInFlight < count && !m_bCutStopped) {
        // The first run in hand needs nothing from the budget, so every
        // stream goes on; any further one waits for the budget.
        const bool taken = m_pool.TakeRun();
        if (!taken && m_nInFlight > 0) break;
        const size_t at = (m_nOldest + m_nInFlight) % count;
        INFLATEJOB& job = m_slots[at];
        const Cut cut = CutRun(job.input);
        if (cut == Cut::Failed || cut == Cut::Nothing) {
            if (taken) m_pool.GiveRun();
            if (cut == Cut::Failed) return false;
            break;
        }
        m_runTaken[at] = taken;
        job.expectedOutput = ExpectedOutput(job.input.size());
        job.first = m_nRuns == 0;
        job.phase = INFLATEJOB::Phase::Passes;
        ++m_nRuns;
        ++m_nInFlight;
        if (cut == Cut::Uncut) {
            // Inflated the plain way when its turn comes.
            job.ok = false;
            job.state = POOLJOB::State::Idle;
            m_bCutStopped = true;
            break;
        }
        m_pool.Submit(job);
    }
    return true;
}

void CParallelInflatedStream::AddToWindow(const uint8_t* bytes, size_t length) {
    if (length >= kWindow) {
        m_window.assign(bytes + length - kWindow, bytes + length);
        return;
    }
    const size_t keep = std::min(m_window.size(), kWindow - length);
    m_window.erase(m_window.begin(), m_window.end() - static_cast<std::ptrdiff_t>(keep));
    PutBack(m_window, bytes, length);
}

void CParallelInflatedStream::HoldInputAfter(size_t index) {
    m_held.clear();
    m_nHeldStart = 0;
    for (size_t i = index + 1; i < m_nInFlight; ++i) {
        INFLATEJOB& later = m_slots[(m_nOldest + i) % m_slots.size()];
        m_pool.Withdraw(later);
        PutBack(m_held, later.input.data(), later.input.size());
    }
    m_nInFlight = index + 1;
    PutBack(m_held, m_pending.data() + m_nPendingStart, m_pending.size() - m_nPendingStart);
    m_pending.clear();
    m_nPendingStart = 0;
    m_bCutStopped = true;
    GiveBackIdleSlots();
}

bool CParallelInflatedStream::PlainFrom(size_t index) {
    INFLATEJOB& job = m_slots[(m_nOldest + index) % m_slots.size()];
    HoldInputAfter(index);
    m_held.insert(m_held.begin(), job.input.begin(), job.input.end());
    m_nInFlight = index;
    GiveBackIdleSlots();
    m_bPlainGzip = job.first;
    m_plain = job.first ? CreateInflateStream(true) : CreateRawInflateStream();
    if (!m_plain) return false;
    // The window is the one before that run: the runs before it are past
    // their passes, and no later one is.
    if (!job.first && !m_window.empty() &&
        inflateSetDictionary(m_plain.get(), m_window.data(), static_cast<uInt>(m_window.size())) != Z_OK)
        return false;
    m_bPlainAfterRuns = true;
    return true;
}

bool CParallelInflatedStream::AdvanceRun(INFLATEJOB& job) {
    const size_t length = job.outputA.size;
    const size_t tail = length > kWindow ? length - kWindow : 0;
    job.window = m_window;
    // The next run's window must be whole now; the rest can wait.
    if (!job.first && !FillFromWindow(job, job.window, tail, length)) return false;
    AddToWindow(job.outputA.data.get() + tail, length - tail);
    m_nTotalOut += static_cast<int64_t>(length);
    m_nLastInput = job.input.size();
    m_nLastOutput = length;
    job.fillEnd = tail;
    job.phase = INFLATEJOB::Phase::Fill;
    // Its output is handed out before any later run's.
    m_pool.Submit(job, true);
    return true;
}

bool CParallelInflatedStream::Advance() {
    while (m_nAdvanced < m_nInFlight && !m_bPlainAfterRuns) {
        INFLATEJOB& job = m_slots[(m_nOldest + m_nAdvanced) % m_slots.size()];
        // The oldest is waited for; later ones are taken on only when done.
        if (m_nAdvanced > 0 && !m_pool.IsDone(job)) break;
        if (!m_pool.Wait(job, m_states)) return PlainFrom(m_nAdvanced);
        if (!AdvanceRun(job)) return false;
        if (job.end == INFLATEJOB::End::Stream) HoldInputAfter(m_nAdvanced);
        ++m_nAdvanced;
    }
    return true;
}

bool CParallelInflatedStream::TakeOldest() {
    INFLATEJOB& job = m_slots[m_nOldest];
    // A window byte before the start of the file.
    if (!m_pool.Wait(job, m_states)) return false;
    // The fill is done: only the output is needed from here on.
    job.outputB = RUNBYTES{};
    std::vector<uint8_t>().swap(job.window);
    m_crc = crc32_combine(m_crc, job.crc, static_cast<z_off_t>(job.outputA.size));
    ++m_nParallelRuns;
    m_bOldestReady = true;
    m_pOut = job.outputA.data.get();
    m_nOutLeft = job.outputA.size;
    if (job.end != INFLATEJOB::End::Stream) return true;
    m_bEndAfterOldest = true;
    // zlib checked the trailer of a member it inflated whole; the trailer
    // follows the run's deflate stream, then what is held.
    return job.first || CheckTrailer(job.input.data() + job.input.size() - job.leftOver, job.leftOver);
}

bool CParallelInflatedStream::NextHeldInput(const uint8_t** bytes, size_t* length) {
    if (m_nHeldStart < m_held.size()) {
        *bytes = m_held.data() + m_nHeldStart;
        *length = m_held.size() - m_nHeldStart;
        m_nHeldStart = m_held.size();
        return true;
    }
    m_innerChunk.clear();
    if (m_bInnerDone || !ReadInner(m_innerChunk) || m_innerChunk.empty()) return false;
    *bytes = m_innerChunk.data();
    *length = m_innerChunk.size();
    return true;
}

bool CParallelInflatedStream::CheckTrailer(const uint8_t* bytes, size_t length) {
    uint8_t trailer[kGzipTrailer];
    size_t have = 0;
    while (have < sizeof trailer) {
        if (length == 0 && !NextHeldInput(&bytes, &length)) return false;
        const size_t take = std::min(length, sizeof trailer - have);
        std::memcpy(trailer + have, bytes, take);
        have += take;
        bytes += take;
        length -= take;
    }
    const auto word = [&trailer](int at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | trailer[at + i];
        return v;
    };
    return word(0) == static_cast<uint32_t>(m_crc) && word(4) == static_cast<uint32_t>(m_nTotalOut & 0xFFFFFFFF);
}

bool CParallelInflatedStream::ReadPlain(void* buffer, int* length) {
    z_stream* z = m_plain.get();
    z->next_out = static_cast<Bytef*>(buffer);
    z->avail_out = static_cast<uInt>(m_nBufferSize);
    for (;;) {
        if (z->avail_in == 0) {
            const uint8_t* bytes = nullptr;
            size_t available = 0;
            // Input ends before the member does: the stream was cut short.
            if (!NextHeldInput(&bytes, &available)) return false;
            z->next_in = const_cast<Bytef*>(bytes);
            z->avail_in = static_cast<uInt>(available);
        }
        const int rc = inflate(z, Z_SYNC_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && z->avail_in == 0)) return false;
        const auto produced = static_cast<size_t>(m_nBufferSize) - z->avail_out;
        if (produced > 0) {
            m_crc = crc32(m_crc, static_cast<const Bytef*>(buffer), static_cast<uInt>(produced));
            m_nTotalOut += static_cast<int64_t>(produced);
        }
        if (rc == Z_STREAM_END) {
            if (!m_bPlainGzip && !CheckTrailer(z->next_in, z->avail_in)) return false;
            m_bStreamEnd = true;
        }
        if (produced > 0 || m_bStreamEnd) {
            *length = static_cast<int>(produced);
            return true;
        }
    }
}

bool CParallelInflatedStream::Read(void* buffer, int* length) {
    if (!length) return false;
    if (IsEOF()) {
        *length = 0;
        return true;
    }
    if (m_bFailed || !m_pInner || !buffer || m_nBufferSize < 1) return false;
    // A run with no output (an empty block alone) is passed over.
    while (!m_bPlain && !m_bOldestReady && !m_bStreamEnd) {
        if (!ReadAhead() || !Advance()) return Fail();
        if (m_nInFlight == 0) {
            if (!m_bPlainAfterRuns) return Fail();  // input ended before the member did
            m_bPlain = true;
            break;
        }
        if (!TakeOldest()) return Fail();
        if (m_nOutLeft == 0) NextRun();
    }
    if (m_bStreamEnd) {
        *length = 0;
        return true;
    }
    if (m_bPlain) return ReadPlain(buffer, length) || Fail();
    // Later runs done with their passes go on to their fill now, so that it
    // is done on the pool by the time they are handed out.
    if (!Advance()) return Fail();

    const size_t give = std::min(m_nOutLeft, static_cast<size_t>(m_nBufferSize));
    std::memcpy(buffer, m_pOut, give);
    m_pOut += give;
    m_nOutLeft -= give;
    *length = static_cast<int>(give);
    if (m_nOutLeft == 0) NextRun();
    return true;
}

void CParallelInflatedStream::NextRun() {
    m_bOldestReady = false;
    m_nOldest = (m_nOldest + 1) % m_slots.size();
    --m_nInFlight;
    --m_nAdvanced;
    if (m_bEndAfterOldest) m_bStreamEnd = true;
    GiveBackIdleSlots();
}
