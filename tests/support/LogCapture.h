// Collects the engine's log messages (UTF-8) while it lives, in place of the
// host's log callback.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/Log.h"
#include "platform/Text.h"

namespace testsupport {

class LogCapture {
public:
    struct Line {
        std::string text;
        int level;
    };
    LogCapture() { SetLogCallback(&LogCapture::OnLog, this); }
    ~LogCapture() { ClearLogCallback(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> Lines() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_lines;
    }
    bool Has(const std::string& text, int level) {
        std::lock_guard<std::mutex> g(m_lock);
        return std::any_of(m_lines.begin(), m_lines.end(),
                           [&](const Line& l) { return l.text == text && l.level == level; });
    }
    // Lines that begin with prefix.
    int Count(const std::string& prefix) {
        std::lock_guard<std::mutex> g(m_lock);
        return static_cast<int>(std::count_if(m_lines.begin(), m_lines.end(),
                                              [&](const Line& l) { return l.text.rfind(prefix, 0) == 0; }));
    }
    bool HasPrefix(const std::string& prefix) { return Count(prefix) > 0; }
    void Clear() {
        std::lock_guard<std::mutex> g(m_lock);
        m_lines.clear();
    }

private:
    static void OnLog(void* ctx, const char16_t* text, int level) {
        auto* self = static_cast<LogCapture*>(ctx);
        std::string narrow;
        platform::Utf16ToUtf8(text ? std::u16string(text) : std::u16string(), narrow);
        std::lock_guard<std::mutex> g(self->m_lock);
        self->m_lines.push_back({narrow, level});
    }
    std::mutex m_lock;
    std::vector<Line> m_lines;
};

}  // namespace testsupport
