// Named mutexes shared between threads and processes: the stand-in for the
// system's named mutex objects.
//
// A name "Global\X" lives in the system-wide lock folder, "Local\X" (or a
// name without prefix) in the lock folder of the process's user. Root's
// folders are "/run/Quillmere/global" (01777) and "/run/Quillmere/local-0"
// (0700), under a parent only root can make. Another account uses root's
// shared folder when root made it (else its "Global\" names stay among its
// own processes) and keeps its own names in "$XDG_RUNTIME_DIR/Quillmere",
// else in "/run/lock/Quillmere-<uid>", which must be its own. X is
// encoded into a file name that cannot leave its folder. Each name has two
// lock files there: "<X>.lock", whose exclusive flock is the ownership, and
// "<X>.open", on which every process holding a handle keeps a shared flock,
// so that a mutex "exists" while some handle to it is open anywhere. The
// kernel drops both when a process ends or crashes.
//
// Inside a process ownership belongs to a thread: other threads wait, and
// the owning thread may take the mutex again (a recursion count); it is
// free once released as many times as it was taken. Handles do not carry
// over into a child made by fork.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Event.h"

namespace platform {

enum class MutexWait { kOwned, kTimeout, kFailed };

class CNamedMutex {
public:
    // Creates the mutex, or opens it when a handle of that name is open
    // anywhere (alreadyExisted then says true). everyone opens its lock files
    // to every account (mode 0666); otherwise only their owner may open them
    // (0600). Null, with an errno value in error, when no handle can be had.
    static std::unique_ptr<CNamedMutex> Create(std::string_view name, bool everyone, bool* alreadyExisted = nullptr,
                                               int* error = nullptr);
    // Opens an existing mutex; null (ENOENT) when none of that name exists.
    static std::unique_ptr<CNamedMutex> Open(std::string_view name, int* error = nullptr);

    // Closing a handle gives up what the calling thread took through it.
    ~CNamedMutex();
    CNamedMutex(const CNamedMutex&) = delete;
    CNamedMutex& operator=(const CNamedMutex&) = delete;

    MutexWait Wait(uint32_t timeoutMs = kInfinite);
    // False when the calling thread does not own the mutex.
    bool Release();

    struct Entry;

private:
    friend struct NamedMutexFactory;
    explicit CNamedMutex(std::shared_ptr<Entry> entry) : m_entry(std::move(entry)) {}

    std::shared_ptr<Entry> m_entry;
    unsigned m_held = 0;  // takes through this handle not yet released
};

// The ownership lock file of a name; empty when the name is refused (empty).
// An encoded name longer than 200 bytes is cut and ends in "~" and the
// 64-bit FNV-1a hash of the whole name in hexadecimal.
std::string NamedMutexLockPath(std::string_view name);

// Test hooks. The folders for "Global\" and "Local\" names, used as they
// are (existing folders; empty strings bring the defaults back):
void SetNamedMutexFoldersForTesting(const std::string& globalFolder, const std::string& localFolder);
// The folders that stand for "/run" and "/run/lock" in the default folders,
// which are then made and checked as usual (empty strings: the real ones).
void SetNamedMutexSystemFoldersForTesting(const std::string& runFolder, const std::string& lockFolder);

}  // namespace platform
