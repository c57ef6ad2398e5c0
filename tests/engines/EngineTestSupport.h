// Helpers shared by the engine tests.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "core/Log.h"
#include "core/MountTable.h"
#include "platform/Text.h"
#include "records/DeviceProvider.h"

namespace enginetest {

// A mount table of these mount points, in order.
inline std::vector<MOUNTENTRY> Mounts(std::initializer_list<const char*> points) {
    std::vector<MOUNTENTRY> out;
    for (const char* point : points) {
        MOUNTENTRY entry;
        entry.mountPoint = point;
        out.push_back(entry);
    }
    return out;
}

// The device fixture of a machine that lists no disk: sysfs and /dev under
// folder without one, and a mount table whose root lies on an unlisted disk.
inline DeviceRoots NoDiskRoots(const std::string& folder) {
    DeviceRoots roots;
    roots.mountInfo = folder + "/mountinfo";
    roots.sysfs = folder + "/sys";
    roots.dev = folder + "/dev";
    std::filesystem::create_directories(roots.sysfs + "/class/block");
    std::filesystem::create_directories(roots.sysfs + "/dev/block");
    std::filesystem::create_directories(roots.dev + "/disk/by-uuid");
    std::ofstream(roots.mountInfo, std::ios::binary) << "20 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n";
    return roots;
}

// Collects the log's messages (UTF-8) while it lives.
class LogCapture {
public:
    LogCapture() { SetLogCallback(&LogCapture::OnLog, this); }
    ~LogCapture() { ClearLogCallback(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_lines;
    }
    int Count(const std::string& text) {
        std::lock_guard<std::mutex> g(m_lock);
        return static_cast<int>(std::count(m_lines.begin(), m_lines.end(), text));
    }
    void Clear() {
        std::lock_guard<std::mutex> g(m_lock);
        m_lines.clear();
    }

private:
    static void OnLog(void* ctx, const char16_t* text, int) {
        auto* self = static_cast<LogCapture*>(ctx);
        std::string narrow;
        platform::Utf16ToUtf8(text ? std::u16string(text) : std::u16string(), narrow);
        std::lock_guard<std::mutex> g(self->m_lock);
        self->m_lines.push_back(narrow);
    }
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

}  // namespace enginetest
