#include "drives/LocalWriteOut.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/Utils.h"

namespace localfs {

BackgroundWriteOut::BackgroundWriteOut(const std::string& folder, std::chrono::milliseconds step) : m_step(step) {
    for (std::string at = folder; !at.empty();) {
        m_folder = UniqueFd(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Only a folder not made yet sends the look further up.
        if (m_folder || errno != ENOENT) break;
        std::string up = GetParentPath(at);
        if (up == at) break;
        at = std::move(up);
    }
    if (!m_folder) return;
    try {
        m_thread = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
        // The closing flush does it all then.
    }
}

BackgroundWriteOut::~BackgroundWriteOut() { Stop(); }

void BackgroundWriteOut::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_bStop = true;
    }
    m_wake.notify_all();
    std::lock_guard<std::mutex> join(m_joinLock);
    if (m_thread.joinable()) m_thread.join();
}

void BackgroundWriteOut::Loop() {
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_wake.wait_for(lock, m_step, [this] { return m_bStop; })) {
        lock.unlock();
        (void)::syncfs(m_folder.Get());
        lock.lock();
    }
}

}  // namespace localfs
