// Records every callback the library makes, for tests and test hosts.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

struct CapturedCallbacks {
    struct Log {
        std::u16string text;
        int level;
    };
    struct Status {
        int type;
        std::u16string id;
        std::u16string json;
    };

    std::mutex lock;
    std::vector<Log> logs;
    std::vector<Status> backups, restores;
    int answer = 3;

    static void OnLog(void* ctx, const char16_t* text, int level) {
        auto* self = static_cast<CapturedCallbacks*>(ctx);
        std::lock_guard<std::mutex> g(self->lock);
        self->logs.push_back({text ? text : u"", level});
    }
    static int OnBackup(void* ctx, int type, const char16_t* id, const char16_t* json) {
        auto* self = static_cast<CapturedCallbacks*>(ctx);
        std::lock_guard<std::mutex> g(self->lock);
        self->backups.push_back({type, id ? id : u"", json ? json : u""});
        return self->answer;
    }
    static int OnRestore(void* ctx, int type, const char16_t* id, const char16_t* json) {
        auto* self = static_cast<CapturedCallbacks*>(ctx);
        std::lock_guard<std::mutex> g(self->lock);
        self->restores.push_back({type, id ? id : u"", json ? json : u""});
        return self->answer;
    }

    std::vector<Log> TakeLogs() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<Log> out;
        out.swap(logs);
        return out;
    }
    bool HasLog(const std::u16string& text, int level) {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& l : logs)
            if (l.text == text && l.level == level) return true;
        return false;
    }
};

}  // namespace testsupport
