#include "engines/local/StoredListings.h"

#include <utility>

#include "drives/LocalDrive.h"

CStoredListings::CStoredListings(int threads, ThreadWrap wrap) : m_wrap(std::move(wrap)) {
    for (int i = 0; i < threads; ++i)
        m_threads.emplace_back([this] {
            CLocalDrive drive;
            m_wrap(drive, [this, &drive] { Thread(drive); });
        });
}

CStoredListings::~CStoredListings() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_bStop = true;
    }
    m_work.notify_all();
    for (std::thread& thread : m_threads) thread.join();
}

void CStoredListings::Ahead(const std::string& rel) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_bStop || m_threads.empty() || m_jobs.size() >= kMostPending || m_jobs.count(rel)) return;
        m_jobs.emplace(rel, Job{});
        m_waiting.push_back(rel);
        wake = m_idle > 0;
    }
    if (wake) m_work.notify_one();
}

bool CStoredListings::List(CLocalDrive& drive, const std::string& rel, LocalItemList& items) {
    {
        std::unique_lock<std::mutex> guard(m_lock);
        const auto found = m_jobs.find(rel);
        if (found != m_jobs.end() && found->second.state != State::Waiting && !found->second.forgotten) {
            ++m_doneWaiters;
            m_done.wait(guard, [&] { return found->second.state == State::Done; });
            --m_doneWaiters;
            const bool ok = found->second.ok;
            items = std::move(found->second.items);
            m_jobs.erase(found);
            return ok;
        }
        // Not begun: the scan makes it itself rather than wait for a thread.
        if (found != m_jobs.end() && found->second.state == State::Waiting) m_jobs.erase(found);
    }
    return drive.ListDirectory(rel, items);
}

void CStoredListings::Forget(const std::string& rel) {
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_jobs.find(rel);
    if (found == m_jobs.end()) return;
    if (found->second.state == State::Running) found->second.forgotten = true;
    else m_jobs.erase(found);
}

void CStoredListings::Thread(CLocalDrive& drive) {
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        ++m_idle;
        m_work.wait(guard, [this] { return m_bStop || !m_waiting.empty(); });
        --m_idle;
        if (m_bStop) break;
        const std::string rel = std::move(m_waiting.front());
        m_waiting.pop_front();
        const auto found = m_jobs.find(rel);
        if (found == m_jobs.end() || found->second.state != State::Waiting) continue;
        found->second.state = State::Running;
        // std::map keeps the job where it is while others come and go; the
        // scan erases it only once it is done, and a forgotten one is this
        // thread's to erase.
        Job& job = found->second;
        guard.unlock();
        LocalItemList items;
        const bool ok = drive.ListDirectory(rel, items);
        guard.lock();
        if (job.forgotten) {
            m_jobs.erase(rel);
            continue;
        }
        job.ok = ok;
        job.items = std::move(items);
        job.state = State::Done;
        if (m_doneWaiters > 0) m_done.notify_all();
    }
}
