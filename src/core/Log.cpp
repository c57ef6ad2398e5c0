#include "core/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/ProcFile.h"
#include "core/Utils.h"
#include "platform/KnownFolders.h"
#include "platform/Text.h"

// One callback and its context, handed out as one so that a line never
// reaches one callback with another's context.
struct LogTarget {
    LogCallbackFn callback;
    void* context;
    int running = 0;  // calls in progress; guarded by the state's targetLock
};

namespace {

// The log's process-wide state.
struct LogState {
    std::mutex targetLock;  // guards target and every target's running count
    std::condition_variable callbackReturned;
    std::shared_ptr<LogTarget> target;

    CCritSec fileLock;  // guards every write to the file
    int fd = -1;
};

LogState& State() {
    static LogState s;
    return s;
}

// Set while this thread runs the host's callback: a wait for the calls in
// progress there could wait for itself.
thread_local int t_inCallback = 0;

// One call to the host's callback, counted while it runs.
class CRunningCall {
public:
    explicit CRunningCall(std::shared_ptr<LogTarget> target) : m_target(std::move(target)) { ++t_inCallback; }
    ~CRunningCall() {
        --t_inCallback;
        LogState& s = State();
        std::lock_guard<std::mutex> lock(s.targetLock);
        if (--m_target->running == 0) s.callbackReturned.notify_all();
    }
    CRunningCall(const CRunningCall&) = delete;
    CRunningCall& operator=(const CRunningCall&) = delete;

private:
    std::shared_ptr<LogTarget> m_target;
};

std::string CommandLine() {
    std::string raw;
    ReadProcFile("/proc/self/cmdline", raw);
    std::string line;
    for (char c : raw) line.push_back(c == '\0' ? ' ' : c);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

}  // namespace

void CReplacedLogCallback::Wait() const {
    if (!m_target || t_inCallback > 0) return;
    LogState& s = State();
    std::unique_lock<std::mutex> lock(s.targetLock);
    s.callbackReturned.wait(lock, [this] { return m_target->running == 0; });
}

CReplacedLogCallback ReplaceLogCallback(LogCallbackFn callback, void* context) {
    std::shared_ptr<LogTarget> target = callback ? std::make_shared<LogTarget>(LogTarget{callback, context}) : nullptr;
    LogState& s = State();
    std::lock_guard<std::mutex> lock(s.targetLock);
    s.target.swap(target);
    return CReplacedLogCallback(std::move(target));
}

void SetLogCallback(LogCallbackFn callback, void* context) {
    if (!callback) return;
    ReplaceLogCallback(callback, context).Wait();
}

void ClearLogCallback() { ReplaceLogCallback(nullptr, nullptr).Wait(); }

bool HasLogCallback() {
    LogState& s = State();
    std::lock_guard<std::mutex> lock(s.targetLock);
    return s.target != nullptr;
}

void LogMessageV(int level, const char* fmt, va_list args) {
    const std::string text = StrFormatV(fmt, args);
    LogState& s = State();
    std::shared_ptr<LogTarget> target;
    {
        // Taken and counted in one hold, so that a replacement that waits
        // for the calls in progress sees this one.
        std::lock_guard<std::mutex> lock(s.targetLock);
        target = s.target;
        if (target) ++target->running;
    }
    if (!target) {
        WriteLogLine(text);
        return;
    }
    const LogCallbackFn callback = target->callback;
    void* const context = target->context;
    const CRunningCall call(std::move(target));
    const std::u16string wide = platform::Utf8ToUtf16Lenient(text);
    callback(context, wide.c_str(), level);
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
