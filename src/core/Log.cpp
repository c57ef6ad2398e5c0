#include "core/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/ProcFile.h"
#include "core/Utils.h"
#include "platform/KnownFolders.h"
#include "platform/Text.h"

namespace {

struct LogTarget {
    LogCallbackFn callback;
    void* context;
};

// The log's process-wide state.
struct LogState {
    std::shared_mutex callbackLock;  // shared while a callback runs
    // The callback and its context, swapped as one so that a line never
    // reaches one callback with another's context.
    std::atomic<std::shared_ptr<const LogTarget>> target;

    CCritSec fileLock;  // guards every write to the file
    int fd = -1;
};

LogState& State() {
    static LogState s;
    return s;
}

// Set while this thread runs the host's callback: it holds the shared lock
// then, so it must not wait for the exclusive one.
thread_local int t_inCallback = 0;

std::string CommandLine() {
    std::string raw;
    ReadProcFile("/proc/self/cmdline", raw);
    std::string line;
    for (char c : raw) line.push_back(c == '\0' ? ' ' : c);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

}  // namespace

void SetLogCallback(LogCallbackFn callback, void* context) {
    if (!callback) return;
    LogState& s = State();
    auto target = std::make_shared<const LogTarget>(LogTarget{callback, context});
    if (t_inCallback > 0) {
        // From inside a callback (a host that initializes from its log
        // callback): this thread holds the shared lock, so it swaps without
        // waiting for the calls in progress.
        s.target.store(std::move(target));
        return;
    }
    std::unique_lock<std::shared_mutex> lock(s.callbackLock);
    s.target.store(std::move(target));
}

void ClearLogCallback() {
    LogState& s = State();
    if (t_inCallback > 0) {
        // From inside a callback (a host that shuts down from its log
        // callback): later lines no longer reach it; calls in progress are
        // not waited for.
        s.target.store(nullptr);
        return;
    }
    std::unique_lock<std::shared_mutex> lock(s.callbackLock);
    s.target.store(nullptr);
}

bool HasLogCallback() {
    LogState& s = State();
    std::shared_lock<std::shared_mutex> lock(s.callbackLock);
    return s.target.load() != nullptr;
}

void LogMessageV(int level, const char* fmt, va_list args) {
    const std::string text = StrFormatV(fmt, args);
    LogState& s = State();
    {
        std::shared_lock<std::shared_mutex> lock(s.callbackLock);
        if (const std::shared_ptr<const LogTarget> target = s.target.load()) {
            const std::u16string wide = platform::Utf8ToUtf16Lenient(text);
            ++t_inCallback;
            target->callback(target->context, wide.c_str(), level);
            --t_inCallback;
            return;
        }
    }
    WriteLogLine(text);
}

void LogMessage(int level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    LogMessageV(level, fmt, args);
    va_end(args);
}

void LogInfo(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    LogMessageV(eLogInfo, fmt, args);
    va_end(args);
}

void LogProfileMessage(int level, std::string_view profileName, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const std::string text = StrFormatV(fmt, args);
    va_end(args);
    LogMessage(level, "[%.*s] : %s", static_cast<int>(profileName.size()), profileName.data(), text.c_str());
}

std::string DefaultLogFilePath() {
    const std::string folder = GetSpecialFolder(platform::kFolderCommonAppData);
    if (folder.empty()) return {};
    return folder + "/Ferrowick/Ferrowick.log";
}

void OpenLogFile(const std::string& path) {
    LogState& s = State();
    if (path.empty()) return;
    CCritSecLock lock(s.fileLock);
    if (s.fd >= 0) return;
    const std::string folder = GetParentPath(path);
    if (!folder.empty()) CreateDirectoryTree(folder, false);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool created = fd >= 0;
    s.fd = created ? fd : ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (s.fd < 0) return;
    if (created) WriteLogData("\xFF\xFE", 2);
}

void WriteLogSessionHeader() {
    const std::string blank = platform::Utf16ToLeBytes(u"\r\n\r\n");
    WriteLogData(blank.data(), blank.size());
    WriteLogLine("------------------------------------------");
    WriteLogLine(CommandLine());
}

std::string FormatLogLine(const platform::LocalTime& t, std::string_view text) {
    return StrFormat("%hu/%02hu/%02hu %02hu:%02hu:%02hu.%03hu | %.*s\r\n", static_cast<unsigned short>(t.year),
                     static_cast<unsigned short>(t.month), static_cast<unsigned short>(t.day),
                     static_cast<unsigned short>(t.hour), static_cast<unsigned short>(t.minute),
                     static_cast<unsigned short>(t.second), static_cast<unsigned short>(t.millisecond),
                     static_cast<int>(text.size()), text.data());
}

void WriteLogLine(std::string_view text) {
    LogState& s = State();
    {
        CCritSecLock lock(s.fileLock);
        if (s.fd < 0) return;
    }
    const std::string line = FormatLogLine(platform::NowLocal(), text);
    const std::string bytes = platform::Utf16ToLeBytes(platform::Utf8ToUtf16Lenient(line));
    WriteLogData(bytes.data(), bytes.size());
}

void WriteLogData(const void* bytes, size_t count) {
    if (!bytes || count == 0) return;
    LogState& s = State();
    CCritSecLock lock(s.fileLock);
    if (s.fd < 0) return;
    // One write per line at the end of the file (O_APPEND), so lines of
    // several threads or processes never interleave. Errors are ignored.
    const char* p = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t w = ::write(s.fd, p, count);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        p += w;
        count -= static_cast<size_t>(w);
    }
}

void ResetLogForTesting() {
    LogState& s = State();
    ClearLogCallback();
    CCritSecLock lock(s.fileLock);
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
}
