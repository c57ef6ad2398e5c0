// A stage of a chain read on a thread of its own: the pipe reads its inner
// stream a few chunks ahead of its reader, so that decrypting, inflating
// and writing one file keep several cores busy instead of one. The reader
// gets exactly what the inner stream gave, chunk by chunk, with its end and
// its failure at the same place; memory stays at a few chunks.
//
// The inner stream is used by the pipe's thread alone from Start until the
// pipe stops (a failed chunk, the end, or Stop): its chunk size is the one
// it had when the pipe started.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/GenericStream.h"

class CPipeStream : public CGenericStream {
public:
    // Chunks read ahead at most: about 1 MiB of them, at least 4. Each side
    // that finds nothing to do waits until half of them are there to take
    // (or the end), so the two threads are not woken for every chunk: the
    // system would then keep both on one core.
    static constexpr int kMinDepth = 4;
    static constexpr int kMaxDepth = 16;
    static constexpr int kAheadBytes = 1 << 20;
    static int DepthFor(int chunkSize);

    CPipeStream() = default;
    // Stops and joins the thread.
    ~CPipeStream() override;

    // Starts the thread for the transfer in hand (a pipe stopped before may
    // start again). False when no thread can be had: the pipe then reads its
    // inner stream on the reader's thread.
    bool Start();
    // Asks the thread to end: a reader waiting for a chunk gets a failure,
    // and the thread ends once the chunk in hand is done. Join waits for it.
    void RequestStop();
    void Join();
    // Both.
    void Stop() {
        RequestStop();
        Join();
    }

    bool Read(void* buffer, int* length) override;
    bool IsEOF() override;
    // Only the pipe's own while its thread runs: the inner stream keeps the
    // size it started with.
    void SetBufferSize(int size) override;

private:
    struct Chunk {
        std::unique_ptr<char[]> bytes;
        int length = 0;
        bool ok = false;
        bool eof = false;
    };

    void Produce();

    std::mutex m_lock;
    std::condition_variable m_changed;
    // Read, not yet handed out; and the buffers free for the next chunks.
    std::deque<Chunk> m_full;                 // REQUIRES: m_lock
    std::vector<std::unique_ptr<char[]>> m_free;  // REQUIRES: m_lock
    bool m_bStop = false;                     // REQUIRES: m_lock
    bool m_bProduced = false;                 // the last chunk is in m_full; REQUIRES: m_lock
    size_t m_nDepth = kMinDepth;              // REQUIRES: m_lock
    std::thread m_thread;
    bool m_bRunning = false;  // started for the transfer in hand (reader's thread)
    bool m_bFailed = false;   // a chunk failed or the pipe was stopped (reader's thread)
    bool m_bEOF = false;      // the last chunk handed out ended the stream (reader's thread)
    int m_nChunkSize = 0;     // the inner stream's chunk size while running
    int m_nBufferCapacity = 0;  // the size of the buffers kept (under m_lock)
};
