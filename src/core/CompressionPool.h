// Threads that deflate or inflate chunks of large files for an engine's
// workers, so that one file's chunks are compressed (or a restore's
// inflated) on several cores at once.
//
// A worker's parallel compressor (ParallelCompressedStream.h) or inflater
// (ParallelInflatedStream.h) hands its chunks in as jobs; the pool's threads take them first come, first served.
// A worker that needs the result of a job no thread has started yet takes
// it back and runs it itself, so a pool busy with other files never leaves
// a worker waiting idle. The owner of a job withdraws it, or waits for it,
// before the job's buffers go; the pool must outlive every owner.
//
// Every chunk is deflated exactly as the serial gzip stream
// (CompressedStream.h) deflates it in its place in the file: the first
// chunk by a gzip stream of its own, every later one by a raw stream whose
// window holds the input before the chunk at the window position the serial
// stream has reached there (see RunDeflateJob). The pieces of output are cut
// where the serial stream cuts them.
#pragma once

#include <zlib.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/CompressedStream.h"

// The zlib states one thread works with, made on first use and reset for
// every job.
struct ZLIBSTATES {
    ZStreamPtr gzip;
    ZStreamPtr raw;
    ZStreamPtr inflateGzip;
    ZStreamPtr inflateRaw;
};

// What the pool's threads run. The owner fills a job's input, then submits
// it; its result is to be read once it is done.
struct POOLJOB {
    enum class State { Idle, Queued, Running, Done };

    POOLJOB() = default;
    POOLJOB(const POOLJOB&) = delete;
    POOLJOB& operator=(const POOLJOB&) = delete;
    virtual ~POOLJOB() = default;

    // Does the job with one thread's states; answers ok.
    virtual bool Run(ZLIBSTATES& states) = 0;

    bool ok = false;
    // The pool's; guarded by its lock.
    State state = State::Idle;
};

// One chunk of a file to deflate.
struct DEFLATEJOB : POOLJOB {
    static constexpr int kMaxPieces = 4;

    // The input before the chunk that the window is primed with (none for
    // the first chunk).
    const uint8_t* history = nullptr;
    int historyLength = 0;
    const uint8_t* input = nullptr;
    int inputLength = 0;
    // The file's first chunk: a gzip stream writes the member's header.
    bool first = false;
    // The file's last chunk: Z_FINISH instead of a sync flush. A last chunk
    // that is not the first ends without the gzip trailer, which its owner
    // writes.
    bool last = false;
    // The size of the pieces the serial stream hands out.
    int pieceSize = 0;
    uint8_t* output = nullptr;
    size_t outputCapacity = 0;

    // Result: outputLength bytes in output, cut into pieces of the lengths
    // in pieces[0 .. pieceCount), and the CRC-32 of the input.
    size_t outputLength = 0;
    int pieces[kMaxPieces] = {};
    int pieceCount = 0;
    uint32_t crc = 0;

    bool Run(ZLIBSTATES& states) override;
};

// Deflates the job's chunk with one of states' streams. The window of a
// raw stream is primed with the job's history, which must be the
// WindowPosition bytes before the chunk.
bool RunDeflateJob(DEFLATEJOB& job, ZLIBSTATES& states);

// How many bytes of input lie in the serial stream's window below the
// position where the input at offset goes (all chunks before it full and
// flushed). zlib slides its 64 KiB window down by 32 KiB once the current
// position reaches 32 KiB + its farthest match distance; the position decides
// whether a block may be stored, so the parallel streams start at the same
// place.
int WindowPosition(int64_t offset);
// The most WindowPosition answers.
constexpr int kMaxWindowPosition = 65273;

class CCompressionPool {
public:
    // threads below 1 starts none: owners then run their jobs themselves.
    explicit CCompressionPool(int threads);
    // Stops and joins the threads. No job may be queued or running.
    ~CCompressionPool();
    CCompressionPool(const CCompressionPool&) = delete;
    CCompressionPool& operator=(const CCompressionPool&) = delete;

    int ThreadCount() const { return static_cast<int>(m_threads.size()); }
    // The cores this process may run on, at least 1: a pool's size, which
    // the workers' own cap does not bound.
    static int UsableCores();

    // Queues an idle or done job; ahead of the others when its owner waits
    // for it next.
    void Submit(POOLJOB& job, bool ahead = false);
    // The job's result once it is done: a job no thread has started runs on
    // the calling thread with the caller's states. Answers job.ok.
    bool Wait(POOLJOB& job, ZLIBSTATES& states);
    // Takes a queued job back, or waits until a running one is done; the
    // job is then the owner's again.
    void Withdraw(POOLJOB& job);
    // The same without waiting: false, and nothing changed, while a thread
    // runs the job.
    bool TryWithdraw(POOLJOB& job);

    // Whether a submitted job is done, without waiting.
    bool IsDone(const POOLJOB& job) const;

    // A place for an owner that keeps the pool's threads busy on its own
    // (a large file's inflation, which costs two passes): there are
    // ThreadCount() / 4 of them, at least one, so that such owners only use
    // cores the other workers leave idle. False when all are taken; a place
    // taken is given back once.
    bool TakeBusyPlace();
    void GiveBusyPlace();

    // Runs of large files' inflation held at once, by all such owners
    // together: each run keeps its input and output until it is handed
    // out, so this bounds their memory whatever the number of owners.
    // False when the budget is spent; each run taken is given back once.
    bool TakeRun();
    void GiveRun();
    int RunBudget() const { return ThreadCount() / 2 + 2; }
    int RunsTaken() const;

    // The most jobs that ran at the same time since the pool was made.
    int PeakRunning() const;

    // Whether this zlib deflates chunks in parallel into the very bytes the
    // serial stream writes (checked once, on a sample of text and random
    // bytes). Without it the parallel compressor is not used.
    bool WritesSerialBytes();

private:
    void ThreadBody();
    // Counts a job that starts running. Requires m_lock held.
    void Started();
    // Takes a queued job out of the queue, idle again; false (nothing
    // changed) when it is not queued. Requires m_lock held.
    bool Unqueue(POOLJOB& job);

    // Guards m_queue, m_bStop, the running counts and every job's state; a
    // leaf, left while a job deflates.
    mutable std::mutex m_lock;
    std::condition_variable m_work;
    std::condition_variable m_done;
    std::deque<POOLJOB*> m_queue;
    bool m_bStop = false;
    int m_nRunning = 0;
    int m_nPeakRunning = 0;
    int m_nBusyPlacesTaken = 0;
    int m_nRunsTaken = 0;
    std::vector<std::thread> m_threads;

    std::once_flag m_checked;
    bool m_bWritesSerialBytes = false;
};
