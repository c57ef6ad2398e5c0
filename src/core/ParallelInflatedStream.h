// The inflating filter for large files: the gzip member a backup wrote is
// inflated on the compression pool's threads (CompressionPool.h), several
// runs of chunks at a time, and handed out in order, byte for byte what
// CCompressedStream inflates.
//
// A backup ends every chunk with a sync flush, an empty stored block
// (00 00 FF FF) after which the next block starts on a byte. The stream is
// cut after such marks into runs of a few chunks. A run's window (the 32 KiB
// inflated before it) is not known until the runs before it are done, so
// each run is inflated twice, with two made-up windows whose bytes tell
// apart every window position and differ from each other everywhere: a byte
// both passes give alike came from the run itself, one they give unlike is
// a copy of the window byte the pair names, filled in on the reader's
// thread once the window is known.
//
// A cut is only taken as a block's start once the run before it, inflated
// from a start that was one, ends exactly there at the start of a block; a
// mark that was none, a run that inflates too large, or a stream with no
// marks at all is inflated on the reader's thread from there on, the plain
// way. The gzip trailer's CRC-32 and size are checked as zlib checks them.
//
// Memory stays at a few runs whatever the size of the file: beyond its
// first run in hand, a stream holds runs from the pool's budget shared by
// every stream on it, and a run's bytes go once it is handed out. Like every
// stream it belongs to one thread; its pool outlives it.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/CompressionPool.h"
#include "core/GenericStream.h"

// Pages of their own, given back to the system when freed: a run's bytes
// come and go on every pool thread, and the allocator would keep them all.
struct MAPPEDBYTESFREE {
    size_t length = 0;
    void operator()(uint8_t* bytes) const;
};

// Bytes of a run, grown without being cleared first.
struct RUNBYTES {
    std::unique_ptr<uint8_t, MAPPEDBYTESFREE> data;
    size_t size = 0;
    size_t capacity = 0;
    // Room for at least n bytes, keeping the first size.
    bool Reserve(size_t n);
};

// One run of chunks. First inflated twice with made-up windows (the first
// run of a file once, from the gzip header, with no window); then, once its
// window is known, its window bytes filled in and its CRC-32 taken.
struct INFLATEJOB : POOLJOB {
    enum class Phase { Passes, Fill };
    enum class End {
        Block,   // all input used, at the start of a block
        Stream,  // the deflate stream ended (input may be left: the trailer)
        Other    // anything else: the run is inflated again the plain way
    };

    Phase phase = Phase::Passes;
    // In: the compressed run, and whether it is the file's first.
    std::vector<uint8_t> input;
    bool first = false;
    // What the owner expects each pass to give (0: no guess), so that the
    // outputs start at about the size they end at.
    size_t expectedOutput = 0;

    // Out of the passes: both outputs (one for the first run), the input
    // left after the stream's end, how the run ended, and the last position
    // where the passes differ (-1 where none does).
    RUNBYTES outputA;
    RUNBYTES outputB;
    size_t leftOver = 0;
    End end = End::Other;
    int64_t lastFromWindow = -1;

    // In for the fill: the window before the run (all of the file before it
    // while shorter than 32 KiB), and where the owner's own filling began.
    std::vector<uint8_t> window;
    size_t fillEnd = 0;
    // Out of the fill: the CRC-32 of the whole run; not ok when a window
    // byte lies before the start of the file.
    uint32_t crc = 0;

    bool Run(ZLIBSTATES& states) override;
};

// Fills in the window bytes of outputA[from, to) from window; false where
// one lies before the start of the file.
bool FillFromWindow(INFLATEJOB& job, const std::vector<uint8_t>& window, size_t from, size_t to);

class CParallelInflatedStream : public CGenericStream {
public:
    explicit CParallelInflatedStream(CCompressionPool& pool);
    // Withdraws the runs still in hand.
    ~CParallelInflatedStream() override;

    // Whether a pool of this many threads makes two passes faster than one
    // plain pass on one thread.
    static bool Worthwhile(int poolThreads) { return poolThreads >= 4; }

    // Inflated output, at most the buffer size; at the end 0 bytes, true. A
    // damaged or cut-off stream fails where CCompressedStream fails.
    bool Read(void* buffer, int* length) override;
    // The end of the gzip member was seen and handed out.
    bool IsEOF() override;

    // Starts the next file, after withdrawing what the last one left.
    void Restart();
    // Withdraws the runs still in hand: no thread works for this stream
    // afterwards.
    void Abandon();

    CCompressionPool& Pool() const { return m_pool; }

    // How many runs of the file in hand were inflated in parallel, and
    // whether the rest of it is inflated the plain way.
    int64_t ParallelRuns() const { return m_nParallelRuns; }
    bool InflatesPlainly() const { return m_bPlain; }

private:
    enum class Cut { Run, Uncut, Nothing, Failed };

    bool Fail();
    // Reads one chunk of the inner stream onto the end of to.
    bool ReadInner(std::vector<uint8_t>& to);
    // Reads and cuts input into runs for the free slots and submits them.
    bool ReadAhead();
    // The next run's input: up to and with a mark (Run), or all that is left
    // at the inner stream's end (Run, or Nothing once it is all taken), or,
    // where no mark comes for too long, what is read so far (Uncut: the
    // rest is inflated the plain way).
    Cut CutRun(std::vector<uint8_t>& run);
    // Takes the next runs whose passes are done (the first of them waited
    // for) on to their fill.
    bool Advance();
    // The run at index (its passes done): fills in its last 32 KiB, which
    // is the next run's window, and submits the rest of its fill.
    bool AdvanceRun(INFLATEJOB& job);
    // Waits for the oldest run's fill and readies its output.
    bool TakeOldest();
    void AddToWindow(const uint8_t* bytes, size_t length);
    // The oldest run is handed out.
    void NextRun();
    // Slots no longer in flight give back their run to the pool's budget
    // and their bytes.
    void GiveBackIdleSlots();
    // A guess at a run's output from the last run's ratio.
    size_t ExpectedOutput(size_t input) const;
    // Input after the run at index: the later runs' (withdrawn) and what is
    // not cut yet; no run is cut after it.
    void HoldInputAfter(size_t index);
    // The rest inflated the plain way from the start of the run at index,
    // once the runs before it are handed out.
    bool PlainFrom(size_t index);
    bool ReadPlain(void* buffer, int* length);
    // The 8 bytes after the deflate stream (bytes first, then what is held
    // and the inner stream's), checked against what was handed out.
    bool CheckTrailer(const uint8_t* bytes, size_t length);
    // Input for the plain inflater or the trailer: what is held first, then
    // the inner stream's.
    bool NextHeldInput(const uint8_t** bytes, size_t* length);

    CCompressionPool& m_pool;
    ZLIBSTATES m_states;
    std::vector<INFLATEJOB> m_slots;
    // Which slots hold a run of the pool's budget.
    std::vector<bool> m_runTaken;
    // The last run's input and output sizes.
    size_t m_nLastInput = 0;
    size_t m_nLastOutput = 0;

    // Input read but not yet cut into a run, from m_nPendingStart on.
    std::vector<uint8_t> m_pending;
    size_t m_nPendingStart = 0;
    bool m_bInnerDone = false;
    // A run was left uncut: nothing more is cut.
    bool m_bCutStopped = false;

    size_t m_nOldest = 0;
    size_t m_nInFlight = 0;
    // Of the runs in flight, the first this many are past their passes.
    size_t m_nAdvanced = 0;
    int64_t m_nRuns = 0;  // runs cut
    // The oldest run's output being handed out.
    bool m_bOldestReady = false;
    const uint8_t* m_pOut = nullptr;
    size_t m_nOutLeft = 0;
    // The oldest run ends the member.
    bool m_bEndAfterOldest = false;

    // The last 32 KiB of the runs past their passes (all of them while
    // shorter) and their length; the CRC-32 of what is handed out.
    std::vector<uint8_t> m_window;
    int64_t m_nTotalOut = 0;
    uLong m_crc = 0;

    // The plain way: its zlib state (with the gzip wrapper from the file's
    // start), the input it still has to take, and the buffer for the inner
    // stream's chunks.
    bool m_bPlain = false;
    bool m_bPlainAfterRuns = false;  // once the runs in flight are handed out
    bool m_bPlainGzip = false;
    ZStreamPtr m_plain;
    std::vector<uint8_t> m_held;
    size_t m_nHeldStart = 0;
    std::vector<uint8_t> m_innerChunk;

    bool m_bStreamEnd = false;  // the member's end (and trailer) is handed out
    bool m_bFailed = false;
    int64_t m_nParallelRuns = 0;
};
