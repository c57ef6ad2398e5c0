// The last file-access error the drive reported, per thread. Each processing
// thread copies through a drive of its own, whose callback runs on that
// thread: the error belongs to the item that thread is carrying out, and no
// other thread's item may read or clear it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

class CThreadAccessErrors {
public:
    // The calling thread's error.
    void Set(int32_t error) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_errors[std::this_thread::get_id()] = error;
    }
    // The calling thread's error; 0 when none was reported since its Clear.
    int32_t Get() const {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto found = m_errors.find(std::this_thread::get_id());
        return found == m_errors.end() ? 0 : found->second;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_errors.erase(std::this_thread::get_id());
    }

private:
    mutable std::mutex m_lock;  // guards m_errors; a leaf
    std::map<std::thread::id, int32_t> m_errors;
};
